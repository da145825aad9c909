#include "core/signals.h"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace core::signals {
namespace {

// Callbacks of one kind. Registration runs in ordinary code and a handler
// may interrupt it: the slot is written before the count that makes it
// visible, with a fence that keeps the compiler from reordering the two.
class CallbackList {
public:
    void add(Callback callback) {
        for (int i = 0; i < count_; ++i)
            if (items_[i] == callback) return;
        if (count_ == kMax) return;
        items_[count_] = callback;
        std::atomic_signal_fence(std::memory_order_release);
        count_ = count_ + 1;
    }
    void run() const {
        const int n = count_;
        std::atomic_signal_fence(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) items_[i]();
    }

private:
    static constexpr int kMax = 4;
    Callback items_[kMax] = {};
    volatile sig_atomic_t count_ = 0;
};

constinit CallbackList ending;
constinit CallbackList stopping;
constinit CallbackList continuing;
constinit CallbackList resizing;

constinit std::atomic<FaultDispatch> fault_dispatch{nullptr};
constinit bool installed = false;
// SIGFPE is always taken, for the x87 faults; one that was ignored at start
// stays ignored when it was sent.
constinit bool sigfpe_ignored_at_start = false;

// The signals whose default action ends the process, but SIGFPE; the
// real-time ones are added at install.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGSEGV, SIGUSR1, SIGUSR2, SIGPIPE,
    SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
};

// For the handlers of SIGFPE and of the ending signals, so that they run
// with the program's stack used up (a stack overflow, or a fault deep in a
// small stack). Untouched, it costs no memory.
alignas(16) char alternate_stack[64 * 1024];

void set_default(int signo) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

void unblock(int signo) {
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signo);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

// In a handler of signo, where signo is blocked: the callbacks, then the
// signal's own default action, which ends the process.
[[noreturn]] void end_by(int signo) {
    ending.run();
    set_default(signo);
    (void)raise(signo);  // pending: blocked while its handler runs
    // cppcheck-suppress unreachableCode
    unblock(signo);  // delivered here, and the process ends
    _exit(128 + signo);
}

void on_ending_signal(int signo) { end_by(signo); }

void on_sigfpe(int signo, siginfo_t* info, void* context) {
    const FaultDispatch dispatch = fault_dispatch.load(std::memory_order_relaxed);
    if (dispatch != nullptr && dispatch(info, context)) return;
    // A fault of an instruction (an integer division) would only come back
    // if ignored; a SIGFPE sent by a process is ignored as it was at start.
    const bool sent = info == nullptr || info->si_code <= 0;
    if (sent && sigfpe_ignored_at_start) return;
    end_by(signo);
}

// Nothing but this module sets a disposition, and it never sets SIG_IGN: a
// signal ignored now was ignored at start.
bool ignored_at_start(int signo) {
    struct sigaction found {};
    sigaction(signo, nullptr, &found);
    return (found.sa_flags & SA_SIGINFO) == 0 && found.sa_handler == SIG_IGN;
}

void set_handler(int signo, void (*handler)(int), int flags, bool block_all) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    if (block_all) {
        sigfillset(&action.sa_mask);
    } else {
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, SIGCONT);
    }
    sigaction(signo, &action, nullptr);
}

// Takes signo unless it was ignored at start. Asked before anything is set,
// so that an ignored signal is never handled: taking it first and putting
// SIG_IGN back would handle one that came in between.
void take(int signo, void (*handler)(int), int flags, bool block_all) {
    if (!ignored_at_start(signo)) set_handler(signo, handler, flags, block_all);
}

void on_stop(int signo) {
    const int saved_errno = errno;
    sigset_t pending;
    sigpending(&pending);
    // SIGCONT is blocked while this runs: pending, it came after the stop
    // signal was delivered (one that came before discarded it), so the job
    // was continued already and stopping now would stop it for good.
    if (sigismember(&pending, SIGCONT) == 1) {
        errno = saved_errno;
        return;
    }
    stopping.run();
    set_default(signo);
    (void)raise(signo);  // pending while blocked; a SIGCONT from here on discards it
    // cppcheck-suppress unreachableCode
    unblock(signo);  // the process stops here, and goes on here after SIGCONT
    set_handler(signo, on_stop, 0, false);
    // A stop may also be discarded (an orphaned process group) and no
    // SIGCONT come: going on here is going on all the same.
    continuing.run();
    errno = saved_errno;
}

constinit bool ending_taken = false;
constinit bool stop_taken = false;
constinit bool continue_taken = false;
constinit bool resize_taken = false;

void take_once(bool& taken, int signo, void (*handler)(int)) {
    if (taken) return;
    taken = true;
    take(signo, handler, 0, false);
}

void on_continue(int /*signo*/) {
    const int saved_errno = errno;
    continuing.run();
    errno = saved_errno;
}

void on_window_change(int /*signo*/) {
    const int saved_errno = errno;
    resizing.run();
    errno = saved_errno;
}

}  // namespace

void install() {
    if (installed) return;
    installed = true;
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    sigaltstack(&stack, nullptr);
    // Known before the handler is in place, for a SIGFPE sent right after.
    sigfpe_ignored_at_start = ignored_at_start(SIGFPE);
    struct sigaction action {};
    action.sa_sigaction = on_sigfpe;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    sigaction(SIGFPE, &action, nullptr);
    // After the handler: one sent while blocked, pending since, reaches it.
    unblock(SIGFPE);
}

void fail_writes_to_broken_pipes() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe, nullptr);
}

void set_fault_dispatch(FaultDispatch dispatch) { fault_dispatch.store(dispatch, std::memory_order_relaxed); }

// A signal is taken when the first callback that needs it registers: until
// then its default action is what it would do anyway, and a start that
// needs none of them does not pay two system calls for each of sixty
// signals.
void before_end(Callback callback) {
    install();
    if (!ending_taken) {
        ending_taken = true;
        for (int signo : kEndingSignals) take(signo, on_ending_signal, SA_ONSTACK, true);
        for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) take(signo, on_ending_signal, SA_ONSTACK, true);
    }
    ending.add(callback);
}
void before_stop(Callback callback) {
    install();
    take_once(stop_taken, SIGTSTP, on_stop);
    stopping.add(callback);
}
void after_continue(Callback callback) {
    install();
    take_once(continue_taken, SIGCONT, on_continue);
    continuing.add(callback);
}
void on_resize(Callback callback) {
    install();
    take_once(resize_taken, SIGWINCH, on_window_change);
    resizing.add(callback);
}

namespace {

constexpr int kInterrupts[2] = {SIGINT, SIGQUIT};
constexpr int kTerminalStops[3] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Each of `signals` ignored, what it was kept in `found`; and put back.
template <std::size_t N> void ignore_all(const int (&signals)[N], struct sigaction (&found)[N]) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < N; ++i) sigaction(signals[i], &ignore, &found[i]);
}
template <std::size_t N> void put_back_all(const int (&signals)[N], const struct sigaction (&found)[N]) {
    for (std::size_t i = 0; i < N; ++i) sigaction(signals[i], &found[i], nullptr);
}

}  // namespace

InterruptsLeftToChild::InterruptsLeftToChild() { ignore_all(kInterrupts, found_); }
InterruptsLeftToChild::~InterruptsLeftToChild() { put_back(); }
void InterruptsLeftToChild::put_back() const { put_back_all(kInterrupts, found_); }

StopsLeftToChild::StopsLeftToChild() { ignore_all(kTerminalStops, found_); }
StopsLeftToChild::~StopsLeftToChild() { put_back(); }
void StopsLeftToChild::put_back() const { put_back_all(kTerminalStops, found_); }

SigttouBlocked::SigttouBlocked() {
    sigset_t sigttou;
    sigemptyset(&sigttou);
    sigaddset(&sigttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &sigttou, &found_);
}

SigttouBlocked::~SigttouBlocked() { sigprocmask(SIG_SETMASK, &found_, nullptr); }

}  // namespace core::signals
