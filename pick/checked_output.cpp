#include "pick/checked_output.h"

#include <cstdint>

#include "console/console.h"
#include "pick/end_run.h"
#include "pick/io_result.h"

namespace pick {
namespace {

// Skipped while an error is pending; a refused output becomes the pending error.
template <class Output> void checked_output(Output output) {
    if (ioResult == 0 && !output()) ioResult = kWriteFailed;
}

}  // namespace

void put(std::string_view text) {
    checked_output([text] { return console::write(text); });
}
void put_line_end() { checked_output(console::line_end); }
void put_clear_screen() { checked_output(console::clear_screen); }
void put_delete_line() { checked_output(console::delete_line); }

// Not inlined: its return address is the location of the checked statement.
[[gnu::noinline]] void check_io() {
    if (ioResult != 0) {
        const std::uint16_t code = ioResult;
        ioResult = 0;
        EndRun(code, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    }
}

}  // namespace pick
