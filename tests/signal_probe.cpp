// Test program: the console and the fault delivery opened, installed and
// closed in the order its arguments give, then a signal or a fault:
//   open, close       the console
//   install           the float unit set and its faults sent to a hook that
//                     writes "hook" and exits with 42
//   keymode, leave    the terminal into key mode and out of it
//   fpe               a SIGFPE sent by the process itself
//   x87               an overflowing store under the setting
//   overflow          the stack overflowed by a runaway recursion
// Nothing here calls sigaction: the steps are the programs' own calls.
//
// The probe is linked with every sigaction call of the core and the console
// sent through __wrap_sigaction below (-Wl,--wrap=sigaction): when a call
// gives a signal that was ignored at start a handler, it writes "took SIGn"
// (but for SIGFPE, which is taken for the x87 faults by design) and sends the
// signal at once, as if it came in the instant after the change.
#include <unistd.h>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "console/console.h"
#include "console/terminal.h"
#include "core/float_unit.h"
#include "core/x87.h"

namespace {

[[noreturn]] void hook(core::FaultSet /*raised_unmasked*/, std::uintptr_t /*fault_address*/) {
    (void)!write(STDOUT_FILENO, "hook\n", 5);
    _exit(42);
}

// Each frame holds a page the compiler cannot drop, and the call is not in
// tail position, so the recursion runs into the stack's guard page.
volatile int depth_limit = 1 << 30;  // never reached: the stack ends first

[[gnu::noinline]] int recurse(int depth) {
    volatile char page[4096];
    page[0] = static_cast<char>(depth);
    if (depth == depth_limit) return 0;
    return recurse(depth + 1) + page[0];
}

sigset_t ignored_at_start;
bool start_read = false;

}  // namespace

extern "C" int __real_sigaction(int signo, const struct sigaction* action, struct sigaction* found);

// Async-signal-safe: the signal owner changes dispositions in its handlers.
extern "C" int __wrap_sigaction(int signo, const struct sigaction* action, struct sigaction* found) {
    if (!start_read) {
        start_read = true;
        sigemptyset(&ignored_at_start);
        for (int s = 1; s < NSIG; ++s) {
            struct sigaction at_start {};
            if (__real_sigaction(s, nullptr, &at_start) == 0 && (at_start.sa_flags & SA_SIGINFO) == 0 &&
                at_start.sa_handler == SIG_IGN)
                sigaddset(&ignored_at_start, s);
        }
    }
    const int result = __real_sigaction(signo, action, found);
    const bool handled = action != nullptr && ((action->sa_flags & SA_SIGINFO) != 0 || action->sa_handler != SIG_IGN);
    if (handled && sigismember(&ignored_at_start, signo) == 1) {
        if (signo != SIGFPE) {
            char line[32] = "took SIG";
            char* end = std::to_chars(line + 8, line + sizeof line - 1, signo).ptr;
            *end++ = '\n';
            (void)!write(STDOUT_FILENO, line, static_cast<std::size_t>(end - line));
        }
        (void)raise(signo);
    }
    return result;
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* step = argv[i];
        if (std::strcmp(step, "open") == 0) {
            if (!console::open()) return 2;
        } else if (std::strcmp(step, "close") == 0) {
            console::close();
        } else if (std::strcmp(step, "install") == 0) {
            core::start_float_unit();
            core::deliver_faults_to(hook);
        } else if (std::strcmp(step, "keymode") == 0) {
            console::enter_key_mode();
            (void)!write(STDOUT_FILENO, "keys\n", 5);
        } else if (std::strcmp(step, "leave") == 0) {
            console::leave_key_mode();
        } else if (std::strcmp(step, "fpe") == 0) {
            kill(getpid(), SIGFPE);
        } else if (std::strcmp(step, "x87") == 0) {
            core::x87::overflow_a_store();
        } else if (std::strcmp(step, "overflow") == 0) {
            return recurse(0);
        } else {
            return 3;
        }
    }
    return 0;
}
