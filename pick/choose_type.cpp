#include "pick/choose_type.h"

#include <cstdint>

#include "console/console.h"
#include "pick/checked_output.h"
#include "pick/globals.h"
#include "pick/number_reader.h"

namespace pick {
namespace {

static_assert(console::kLineBufferSize == kInputLineSize, "a console line fits the reader's buffer");

struct ConsoleLines final : LineSource {
    bool read_line(std::span<char, kInputLineSize> buffer, std::size_t& length) override {
        return console::read_line(buffer, length);
    }
};

constinit ConsoleLines consoleLines;
constinit TextInput consoleInput{consoleLines};

}  // namespace

void ChooseType() {
    std::int16_t answer = 0;
    do {
        put(" Choose the type of data (Default:Single=1, Double=2, Extended=3):");
        answer = read_integer(consoleInput, ioResult);
        discard_line(consoleInput, ioResult);
        const std::uint16_t code = ioResult;
        ioResult = 0;
        if (code == kReadFailed || code == kWriteFailed) {
            // The console can hold the dialogue no longer (a failed write,
            // read or echo, a hang-up): nobody chose a format, so none is
            // measured, and the run ends as a failed console write ends it.
            ioResult = kWriteFailed;
            check_io();
        }
        if (code > 0) answer = 1;
        put_delete_line();
    } while (answer < 1 || answer > 3);
    chosenKind = static_cast<core::FloatKind>(answer - 1);
    put_line_end();
}

}  // namespace pick
