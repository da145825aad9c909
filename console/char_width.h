// How many columns a character takes on the user's terminal. Pure, but for
// the C library's LC_CTYPE, which the console sets to the user's locale.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cwchar>
#include <string_view>

namespace console {

// What decode_utf8 gives for a byte that starts no valid character.
inline constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

// How many continuation bytes a UTF-8 lead byte takes; 0 for a byte that
// cannot lead (ASCII, a continuation byte, an overlong or out-of-range lead).
constexpr std::size_t utf8_continuations(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 2;
    if (lead >= 0xF0 && lead <= 0xF4) return 3;
    return 0;
}

// C0 and C1 control characters and DEL.
constexpr bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// The UTF-8 character at the start of `bytes` (not empty): its code point
// and its length in bytes. A byte that starts no valid character is a
// character of its own, of length 1, with code point kNotUtf8.
constexpr char32_t decode_utf8(std::string_view bytes, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    length = 1;
    if (lead < 0x80) return lead;
    const std::size_t needed = utf8_continuations(lead);
    if (needed == 0) return kNotUtf8;
    constexpr unsigned kLeadBits[] = {0, 0x1FU, 0x0FU, 0x07U};
    char32_t c = lead & kLeadBits[needed];
    if (bytes.size() <= needed) return kNotUtf8;
    for (std::size_t i = 1; i <= needed; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if ((byte & 0xC0U) != 0x80) return kNotUtf8;
        c = (c << 6) | (byte & 0x3FU);
    }
    // Overlong forms, surrogates and code points above U+10FFFF.
    constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[needed] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return kNotUtf8;
    length = needed + 1;
    return c;
}

// Columns the character takes: 2 for a wide one (East Asian, emoji), 0 for a
// combining mark, 1 for the others; -1 for a control character and for one
// the locale does not print. By wcwidth under LC_CTYPE; in a locale of
// single-byte characters, where wcwidth knows nothing beyond ASCII, every
// character that is not a control takes one column.
inline int char_columns(char32_t c) {
    if (is_control_char(c) || c == kNotUtf8) return -1;
    if (c < 0x7F) return 1;
    if (MB_CUR_MAX == 1) return 1;
    return wcwidth(static_cast<wchar_t>(c));
}

}  // namespace console
