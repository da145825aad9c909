// limsweep's start-up: the program's one dynamic initialiser, run before
// main. Everything it calls on is constant-initialised, so it does not depend
// on the order in which the translation units are initialised; <iostream>,
// included first, has the standard streams ready before it.
//
// Signals are one owner's (core/signals.h), whatever the order of the steps
// here. What order still matters:
// - the float unit is set before any other code computes with floats; its
//   check overflows a store on purpose, and a unit that does not deliver
//   the fault is refused before anything is written;
// - the console is open before the standard output is told whether it goes
//   to a terminal's columns, since both look at the same terminal.
#include <iostream>

#include <unistd.h>

#include "console/column_streambuf.h"
#include "console/console.h"
#include "core/float_unit.h"
#include "core/signals.h"
#include "core/system_calls.h"
#include "sweep/scientific_facet.h"
#include "sweep/standard_output.h"

namespace {

bool start_up() {
    core::signals::install();
    core::start_float_unit();
    console::open();
    sweep::write_standard_output_directly();
    sweep::use_scientific_form(std::cout);
    if (core::sys::isatty(STDOUT_FILENO)) console::show_in_columns(std::cout);
    return true;
}

[[maybe_unused]] const bool started = start_up();

}  // namespace
