// limsweep's start-up: the program's one dynamic initialiser, run before
// main. Everything it calls on is constant-initialised, so it does not depend
// on the order in which the translation units are initialised; <iostream>,
// included first, has the standard streams ready before it. In this order:
// 1. the float unit: reset, the setting and its check, before any other code
//    computes with floats;
// 2. SIGPIPE ignored: a reader that goes away must not kill the run, output
//    just fails, and the run still ends with its fault report and status;
// 3. the console on the controlling terminal (clearing the screen, the key),
//    which takes the signals that would end the process with the terminal
//    in key mode;
// 4. fault delivery to the fault report. After the console: delivery takes
//    SIGFPE over and passes a SIGFPE that is not an x87 fault on to what it
//    found there, the console's handler, which puts the terminal back;
// 5. the standard output's number forms and, on a terminal, its 80 columns.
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
    core::start_float_unit();
    (void)std::signal(SIGPIPE, SIG_IGN);
    console::open();
    core::deliver_faults_to(sweep::report_float_fault);
    sweep::use_scientific_form(std::cout);
    if (isatty(STDOUT_FILENO) != 0) console::show_in_columns(std::cout);
    return true;
}

[[maybe_unused]] const bool started = start_up();

}  // namespace
