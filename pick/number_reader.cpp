/*
 * Input is consumed in place: read_integer fetches lines into the TextInput until a token starts,
 * converts it straight from that buffer and leaves the position just behind it. The next
 * read_integer or discard_line goes on from there. A token that fails to convert is consumed all
 * the same.
 */
#include "pick/number_reader.h"

namespace pick {
namespace {

constexpr std::size_t kTokenMax = 32;

// Codes 0 to 32 separate tokens: blanks, tabs, line ends and the like.
bool separates(char c) { return static_cast<unsigned char>(c) <= 32; }

int digit_value(char c, bool hexadecimal) {
    if (c >= '0' && c <= '9') return c - '0';
    if (!hexadecimal) return -1;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool convert_integer(const char* token, std::size_t length, std::int32_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < length && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    const bool hexadecimal = i < length && token[i] == '$';
    if (hexadecimal) ++i;
    // Also refuses a lone sign, a lone "$" and "-$".
    if (i == length) return false;  // no digits
    // The negative side reaches one further: "-2147483648" passes, "2147483648" does not.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t magnitude = 0;
    for (; i < length; ++i) {
        const int digit = digit_value(token[i], hexadecimal);
        if (digit < 0) return false;
        magnitude = magnitude * (hexadecimal ? 16 : 10) + digit;
        // Checked at every digit, so the 64-bit magnitude stays below 2^36 and cannot overflow
        // however long the token is.
        if (magnitude > limit) return false;
    }
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

std::int16_t read_integer(TextInput& input, std::uint16_t& io_error) {
    if (io_error != 0) return 0;
    for (;;) {
        if (input.position == input.length) {
            // Reset before the read, so that a failed one leaves an empty line and a later call
            // asks the source again.
            input.position = 0;
            if (!input.source.read_line(input.buffer, input.length)) {
                input.length = 0;
                io_error = kReadFailed;
                return 0;
            }
            continue;
        }
        if (!separates(input.buffer[input.position])) break;
        ++input.position;
    }
    const char* token = input.buffer + input.position;
    std::size_t length = 0;
    while (length < kTokenMax && input.position < input.length && !separates(input.buffer[input.position])) {
        ++input.position;
        ++length;
    }
    std::int32_t value = 0;
    if (!convert_integer(token, length, value)) {
        io_error = kInvalidNumber;
        return 0;
    }
    // Values beyond 16 bits wrap without an error: 70000 gives 4464, 40000 gives -25536.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFU));
}

void discard_line(TextInput& input, std::uint16_t io_error) {
    if (io_error != 0) return;
    while (input.position < input.length && input.buffer[input.position] != '\r') ++input.position;
    if (input.position < input.length) ++input.position;  // the CR
    if (input.position < input.length && input.buffer[input.position] == '\n') ++input.position;
}

}  // namespace pick
