// limpick's start-up: the program's one dynamic initialiser, run before the
// main program. Everything it calls on is constant-initialised, so it does
// not depend on the order in which the translation units are initialised.
// In this order:
// 1. the float unit: reset, the setting and its check, before any other code
//    computes with floats;
// 2. SIGPIPE ignored: a closed stdout must not change how the run ends;
// 3. the console text files bound to the controlling terminal; without one
//    the program cannot hold its dialogue and stops here. The console takes
//    the signals that would end the process with the terminal in key mode;
// 4. fault delivery to the run-time error end. After the console: delivery
//    takes SIGFPE over and passes a SIGFPE that is not an x87 fault on to
//    what it found there, the console's handler, which puts the terminal back.
#include <unistd.h>
#include <csignal>

#include "console/console.h"
#include "core/float_unit.h"
#include "core/system_calls.h"
#include "pick/end_run.h"

namespace {

constexpr int kNoTerminalStatus = 1;

bool start_up() {
    core::start_float_unit();
    (void)std::signal(SIGPIPE, SIG_IGN);
    if (!console::open()) {
        static constexpr char kNoTerminal[] = "limpick: no controlling terminal; it needs one for its dialogue\n";
        (void)core::sys::write_all(STDERR_FILENO, kNoTerminal, sizeof kNoTerminal - 1);
        core::sys::end_process(kNoTerminalStatus);
    }
    core::deliver_faults_to(pick::end_by_float_fault);
    return true;
}

[[maybe_unused]] const bool started = start_up();

}  // namespace
