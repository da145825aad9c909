// limpick's start-up: the program's one dynamic initialiser, run before the
// main program. Everything it calls on is constant-initialised, so it does
// not depend on the order in which the translation units are initialised.
// In this order:
// 1. the float unit: reset, the setting and its check, and fault delivery to
//    the run-time error end, before any other code computes with floats;
// 2. SIGPIPE ignored: a closed stdout must not change how the run ends;
// 3. the console text files bound to the controlling terminal; without one
//    the program cannot hold its dialogue and stops here.
#include <unistd.h>
#include <csignal>

#include "console/console.h"
#include "core/float_unit.h"
#include "core/system_calls.h"
#include "pick/end_run.h"

namespace {

constexpr int kNoTerminalStatus = 1;

bool start_up() {
    core::start_float_unit(pick::end_by_float_fault);
    (void)std::signal(SIGPIPE, SIG_IGN);
    if (!console::open()) {
        static constexpr char kNoTerminal[] = "limpick: no controlling terminal; it needs one for its dialogue\n";
        (void)core::sys::write_all(STDERR_FILENO, kNoTerminal, sizeof kNoTerminal - 1);
        core::sys::end_process(kNoTerminalStatus);
    }
    return true;
}

[[maybe_unused]] const bool started = start_up();

}  // namespace
