// Test program: console output from a static initialiser of a translation
// unit that is initialised before the console's own (it is linked first),
// and standard output through the column buffer flushed only at a normal
// exit, after every static object is gone.
#include <iostream>

#include "console/column_streambuf.h"
#include "console/console.h"

namespace {

bool write_early() {
    console::open();
    console::write("written from start-up");
    console::line_end();
    console::show_in_columns(std::cout);
    return true;
}

[[maybe_unused]] const bool written = write_early();

}  // namespace

int main() {
    std::cout << "flushed at exit";  // no flush here
    return 0;
}
