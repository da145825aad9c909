// limpick's start-up: the program's one dynamic initialiser, run before the
// main program. Everything it calls on is constant-initialised, so it does
// not depend on the order in which the translation units are initialised.
//
// Signals are one owner's (core/signals.h), whatever the order of the steps
// here. What order still matters: the float unit is set before any other
// code computes with floats, and its check, which overflows a store on
// purpose, comes first, so that a unit that does not deliver the fault is
// refused before anything is shown.
// Without a controlling terminal the program cannot hold its dialogue and
// stops here.
#include <unistd.h>
#include <cerrno>

#include "console/console.h"
#include "core/float_unit.h"
#include "core/signals.h"
#include "core/system_calls.h"

namespace {

constexpr int kNoTerminalStatus = 1;

bool start_up() {
    core::signals::install();
    core::start_float_unit();
    if (!console::open()) {
        if (errno == ENXIO) {
            static constexpr char kNoTerminal[] = "limpick: no controlling terminal; it needs one for its dialogue\n";
            (void)core::sys::write_all(STDERR_FILENO, kNoTerminal, sizeof kNoTerminal - 1);
        } else {
            core::sys::report_stream_error("/dev/tty", errno);
        }
        core::sys::end_process(kNoTerminalStatus);
    }
    return true;
}

[[maybe_unused]] const bool started = start_up();

}  // namespace
