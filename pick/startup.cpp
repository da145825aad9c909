// limpick's start-up, before main: the float unit with its fault hook, and
// the console bound to the controlling terminal.
#include <unistd.h>
#include <csignal>

#include "console/console.h"
#include "core/float_unit.h"
#include "pick/end_run.h"

namespace {

bool start_up() {
    core::start_float_unit(pick::end_by_float_fault);
    (void)std::signal(SIGPIPE, SIG_IGN);  // a closed stdout must not change how the run ends
    if (!console::open()) {
        static constexpr char kNoTerminal[] = "limpick: no controlling terminal; it needs one for its dialogue\n";
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kNoTerminal, sizeof kNoTerminal - 1);
        _exit(1);
    }
    return true;
}

[[maybe_unused]] const bool started = start_up();

}  // namespace
