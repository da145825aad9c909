// Test program: the console and the fault delivery opened, installed and
// closed in the order its arguments give, then a signal or a fault:
//   open, close       the console
//   install           the float unit set, as the programs' start-up does
//   keymode, leave    the terminal into key mode and out of it
//   fpe               a SIGFPE sent by the process itself
//   x87               an overflowing store under the setting, in
//                     run_catching_faults; its fault goes to a routine that
//                     writes "hook" and exits with 42
//   overflow          the stack overflowed by a runaway recursion
// Nothing here calls sigaction: the steps are the programs' own calls.
#include <unistd.h>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "console/console.h"
#include "console/terminal.h"
#include "core/fault_catch.h"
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

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* step = argv[i];
        if (std::strcmp(step, "open") == 0) {
            if (!console::open()) return 2;
        } else if (std::strcmp(step, "close") == 0) {
            console::close();
        } else if (std::strcmp(step, "install") == 0) {
            core::start_float_unit();
        } else if (std::strcmp(step, "keymode") == 0) {
            console::enter_key_mode();
            (void)!write(STDOUT_FILENO, "keys\n", 5);
        } else if (std::strcmp(step, "leave") == 0) {
            console::leave_key_mode();
        } else if (std::strcmp(step, "fpe") == 0) {
            kill(getpid(), SIGFPE);
        } else if (std::strcmp(step, "x87") == 0) {
            auto overflow = [] { core::x87::overflow_a_store(); };
            const core::CaughtFault fault = core::run_catching_faults(core::program_float_setting(), overflow);
            if (fault.faulted) hook(fault.raised_unmasked, fault.instruction);
        } else if (std::strcmp(step, "overflow") == 0) {
            return recurse(0);
        } else {
            return 3;
        }
    }
    return 0;
}
