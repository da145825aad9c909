/*
 * Writes JSON text straight into the caller's string, with no tree in between. Each value first
 * passes through before_value, which decides from after_key_ and the top of empty_ whether a comma
 * is due. open and close push and pop one entry of empty_ for each nested object or array, so
 * calls must be balanced. Strings go through append_quoted, which copies well-formed UTF-8 and
 * escapes the rest.
 */
#include "measure/json.h"

#include <cstdio>

namespace measure::json {
namespace {

// The length of the well-formed UTF-8 sequence at s[at], or 0 where the byte
// there begins none (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, or a sequence cut short), after
// the table of well-formed byte sequences in the Unicode Standard (3.9).
std::size_t sequence_length(std::string_view s, std::size_t at) {
    const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // Only the second byte's range ever narrows; later bytes take the full 0x80 to 0xBF. ED A0 80
    // fails here because A0 is above 9F, the bound set for lead ED.
    unsigned second_low = 0x80;
    unsigned second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;   // not overlong
        if (lead == 0xED) second_high = 0x9F;  // not a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;   // not overlong
        if (lead == 0xF4) second_high = 0x8F;  // not above U+10FFFF
    } else {
        return 0;
    }
    // The length is checked before any following byte is read, so a sequence cut short at the end
    // of s is not read past it.
    if (at + length > s.size()) return 0;
    if (byte(at + 1) < second_low || byte(at + 1) > second_high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

void append_escape(std::string& out, unsigned code) {
    // Six characters and the closing null fit as long as code has at most four hex digits; the
    // callers pass at most 0xDCFF.
    char escape[8];
    (void)std::snprintf(escape, sizeof escape, "\\u%04x", code);
    out += escape;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    for (std::size_t at = 0; at < s.size();) {
        const char c = s[at];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
            ++at;
        } else if (c == '\n') {
            out += "\\n";
            ++at;
        } else if (c == '\t') {
            out += "\\t";
            ++at;
        } else if (c == '\r') {
            out += "\\r";
            ++at;
        } else if (byte < 0x20) {
            append_escape(out, byte);
            ++at;
        } else if (const std::size_t length = sequence_length(s, at); length > 0) {
            out.append(s, at, length);
            at += length;
        } else {
            append_escape(out, 0xDC00U | byte);  // the byte as Python's surrogateescape carries it
            ++at;
        }
    }
    out += '"';
}

std::string quoted(std::string_view s) {
    std::string q;
    append_quoted(q, s);
    return q;
}

void Writer::before_value() {
    // The key has already put the comma, so its value adds none. Clearing the flag here lets the
    // next key or value be separated again.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!empty_.empty()) {
        if (!empty_.back()) out_ += ", ";
        empty_.back() = false;
    }
}

void Writer::open(char bracket) {
    // The comma belongs to the enclosing level, so this must come before the new level is pushed.
    before_value();
    out_ += bracket;
    empty_.push_back(true);
}

void Writer::close(char bracket) {
    empty_.pop_back();
    out_ += bracket;
}

Writer& Writer::begin_object() {
    open('{');
    return *this;
}
Writer& Writer::end_object() {
    close('}');
    return *this;
}
Writer& Writer::begin_array() {
    open('[');
    return *this;
}
Writer& Writer::end_array() {
    close(']');
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_value();
    append_quoted(out_, name);
    out_ += ": ";
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
    return *this;
}
Writer& Writer::number(std::int64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}
Writer& Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}
Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}
Writer& Writer::raw(std::string_view json) {
    // The text goes in unescaped and unchecked, so it must be one complete JSON value.
    before_value();
    out_ += json;
    return *this;
}

}  // namespace measure::json
