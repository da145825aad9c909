// Reading a whole number from console input, the way the type question
// takes its answer. Pure: lines come from a LineSource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pick/io_result.h"

namespace pick {

// Room for one line of input and its CR LF: the console's longest line.
inline constexpr std::size_t kInputLineSize = 129;

class LineSource {
public:
    // The next line, ending in CR LF; false when there is no more input.
    virtual bool read_line(std::span<char, kInputLineSize> buffer, std::size_t& length) = 0;

protected:
    ~LineSource() = default;
};

struct TextInput {
    LineSource& source;
    char buffer[kInputLineSize] = {};
    std::size_t length = 0;
    std::size_t position = 0;
};

// Skip blanks and line ends (reading further lines), take a token of at most
// 32 characters and convert it: optional sign, then decimal digits or "$" and
// hexadecimal digits, as a 32-bit signed value. Gives its low 16 bits as a
// signed number. On an error sets `io_error` (unless one is pending, in which
// case nothing is read) and gives 0.
std::int16_t read_integer(TextInput& input, std::uint16_t& io_error);

// Skip the rest of the current line, its CR and a LF after it; nothing when
// an error is pending.
void discard_line(TextInput& input, std::uint16_t io_error);

// The conversion of one token; false when it is not a number in 32 bits.
bool convert_integer(const char* token, std::size_t length, std::int32_t& value);

}  // namespace pick
