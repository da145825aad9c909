// limsweep's start-up, before main: the float unit, its fault report, and the
// standard output stream's number forms (and, on a terminal, its 80 columns).
#include <iostream>

#include <unistd.h>
#include <csignal>

#include "console/column_streambuf.h"
#include "console/console.h"
#include "core/float_unit.h"
#include "sweep/fault_report.h"
#include "sweep/scientific_facet.h"

namespace {

bool start_up() {
    core::start_float_unit(sweep::report_float_fault);
    // A reader that goes away must not kill the run: output just fails, and
    // the run still ends with its fault report and status.
    (void)std::signal(SIGPIPE, SIG_IGN);
    console::open();
    sweep::use_scientific_form(std::cout);
    if (isatty(STDOUT_FILENO) != 0) {
        static console::ColumnStreambuf columns(std::cout.rdbuf());
        std::cout.rdbuf(&columns);
    }
    return true;
}

[[maybe_unused]] const bool started = start_up();

}  // namespace
