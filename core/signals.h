// The one owner of the process's signal dispositions and of its signal mask:
// nothing else in the programs calls sigaction or changes the mask. Other
// modules register what must happen when a signal comes; the dispositions
// themselves never depend on the order in which modules start, open, close or
// register.
//
// What each signal does once install() has run and, for all but SIGFPE, a
// callback of its kind has registered:
// - SIGFPE goes to the fault dispatch, when one is set (the x87 fault
//   delivery sets it). A SIGFPE the dispatch does not take (an integer
//   division, one sent by kill, or any while no dispatch is set) ends the
//   process like the ending signals below.
// - Every signal whose default action ends the process (SIGHUP, SIGINT,
//   SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGSEGV, SIGUSR1, SIGUSR2,
//   SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
//   SIGPROF, SIGIO, SIGPWR, SIGSYS and the real-time signals) runs the
//   "before the process ends" callbacks, then ends the process by that
//   signal, so that the shell sees 128 + n. Its handler runs on an alternate
//   stack with every other signal blocked: a stack overflow still reaches
//   the callbacks, and a SIGCONT that comes with it (bash's `kill %1` on a
//   stopped job) cannot run first.
// - SIGTSTP runs the "before stop" callbacks, then stops the process; when
//   it goes on, the "after continue" callbacks run. A stop that a SIGCONT
//   overtook (the shell's `fg` came before the handler) does not stop it.
// - SIGCONT runs the "after continue" callbacks; SIGWINCH the "on resize"
//   ones.
// - A signal that was ignored when the process started stays ignored: its
//   disposition is read before anything is set, and it is never handled,
//   not even for an instant.
//
// The mask: install() unblocks SIGFPE, which the x87 faults need (a blocked
// fault is forced to its default action and ends the process unannounced),
// and leaves every other signal blocked at start blocked. Handlers of SIGFPE
// and of the ending signals run on an alternate stack, set at install(): a
// fault that comes with the stack nearly used up is still delivered.
//
// Callbacks run inside signal handlers, possibly interrupting any code of
// the program: they must be async-signal-safe (only async-signal-safe
// system calls, sig_atomic_t flags and data that the interrupted code never
// leaves half-written) and must keep errno as they found it. They run in the
// order registered.
#pragma once

#include <csignal>

namespace core::signals {

using Callback = void (*)();

// Takes the signal at a fault: true when it was the dispatch's own (an x87
// fault) and `context` was rewritten to go on elsewhere.
using FaultDispatch = bool (*)(const siginfo_t* info, void* context);

// Take SIGFPE, unblock it and set the alternate stack. Start-up calls it
// first; calling it again changes nothing.
// The other signals are taken when the first callback of their kind
// registers (the ending signals with the first "before end" callback, and
// so on): until then their default action is what they would do anyway.
void install();

// From here on a write into a pipe whose reader has gone fails with EPIPE
// instead of ending the process by SIGPIPE (which is blocked), for a program
// that reports a failed write itself.
void fail_writes_to_broken_pipes();

// nullptr: no dispatch, every SIGFPE ends the process.
void set_fault_dispatch(FaultDispatch dispatch);

// Register a callback (once: registering it again changes nothing), and
// install() if start-up has not. Each kind holds a few callbacks; a program
// has one console.
void before_end(Callback callback);
void before_stop(Callback callback);
void after_continue(Callback callback);
void on_resize(Callback callback);

// While one lives, SIGINT and SIGQUIT, which a terminal sends to its whole
// foreground process group, do not end this process: for a program that
// waits for a child of its group, which decides for itself what they do (as
// system(3) leaves them to its child). A child forked meanwhile calls
// put_back() before it execs, so that it starts with them as they were (an
// ignored signal would stay ignored across exec).
class InterruptsLeftToChild {
public:
    InterruptsLeftToChild();
    ~InterruptsLeftToChild();
    InterruptsLeftToChild(const InterruptsLeftToChild&) = delete;
    InterruptsLeftToChild& operator=(const InterruptsLeftToChild&) = delete;
    void put_back() const;

private:
    struct sigaction found_[2]{};
};

// While one lives, the terminal's stop signals (SIGTSTP, SIGTTIN, SIGTTOU)
// do not stop this process: for a program that follows its child's stops
// itself (a tracer stops when its traced child has stopped, and not before,
// so that the child's stop is not left waiting on a stopped tracer). A
// child forked meanwhile calls put_back() before it execs.
class StopsLeftToChild {
public:
    StopsLeftToChild();
    ~StopsLeftToChild();
    StopsLeftToChild(const StopsLeftToChild&) = delete;
    StopsLeftToChild& operator=(const StopsLeftToChild&) = delete;
    void put_back() const;

private:
    struct sigaction found_[3]{};
};

// While one lives SIGTTOU is blocked, so that a terminal setting changed from
// the background goes through instead of stopping the process; the mask it
// found comes back when it goes. Async-signal-safe: callbacks use it.
class SigttouBlocked {
public:
    SigttouBlocked();
    ~SigttouBlocked();
    SigttouBlocked(const SigttouBlocked&) = delete;
    SigttouBlocked& operator=(const SigttouBlocked&) = delete;

private:
    sigset_t found_{};
};

}  // namespace core::signals
