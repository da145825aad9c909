#include "console/key_decoder.h"

#include "console/char_width.h"

namespace console {
namespace {

constexpr unsigned char kEscape = 0x1B;

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }
bool is_final(unsigned char byte) { return byte >= 0x40 && byte <= 0x7E; }
bool is_parameter(unsigned char byte) { return byte >= 0x30 && byte <= 0x3F; }
bool is_intermediate(unsigned char byte) { return byte >= 0x20 && byte <= 0x2F; }

// The second byte of a sequence is narrower for some leads (no overlong
// forms, no surrogates, nothing above U+10FFFF).
bool second_byte_fits(unsigned char lead, unsigned char byte) {
    switch (lead) {
    case 0xE0: return byte >= 0xA0 && byte <= 0xBF;
    case 0xED: return byte >= 0x80 && byte <= 0x9F;
    case 0xF0: return byte >= 0x90 && byte <= 0xBF;
    case 0xF4: return byte >= 0x80 && byte <= 0x8F;
    default: return byte >= 0x80 && byte <= 0xBF;
    }
}

}  // namespace

void KeyDecoder::ground(unsigned char byte, Keys& out) {
    state_ = State::Ground;
    alt_ = false;
    switch (byte) {
    case kEscape: state_ = State::Escape; return;
    case 0x7F:
    case 0x08:
    case 0x13: add(out, KeyType::DeleteChar); return;
    case 0x01: add(out, KeyType::ClearLine); return;
    case 0x06: add(out, KeyType::RestOfPrevious); return;
    case 0x04: add(out, KeyType::OneOfPrevious); return;
    case 0x0D:
    case 0x0A: add(out, KeyType::Enter); return;
    default: break;
    }
    if (byte >= 0x20 && byte < 0x7F) {
        add(out, KeyType::Char, word_of({{static_cast<char>(byte), 0, 0, 0}}), 1);
        return;
    }
    utf8_needed_ = static_cast<std::uint8_t>(utf8_continuations(byte));
    if (utf8_needed_ == 0) {
        add(out, KeyType::Ignored);  // a control byte, or a byte that cannot start a character
        return;
    }
    partial_ = Key{};
    partial_.type = KeyType::Char;
    partial_.bytes[0] = static_cast<char>(byte);
    partial_.length = 1;
    state_ = State::Utf8;
}

// After ESC (state Escape) or ESC ESC (state AltEscape).
void KeyDecoder::after_escape(unsigned char byte, Keys& out) {
    if (byte == '[') {
        state_ = State::CsiStart;
        return;
    }
    if (byte == 'O') {
        state_ = State::Ss3;
        return;
    }
    if (byte != kEscape && is_control(byte)) {
        // Escape, then a control key typed quickly after it: both count.
        add(out, KeyType::ClearLine);
        ground(byte, out);
        return;
    }
    if (state_ == State::AltEscape) add(out, KeyType::ClearLine);  // the first Escape was alone
    if (byte == kEscape) {
        state_ = State::AltEscape;  // Alt with Escape, or with a sequence
        return;
    }
    // Alt with a character: one key, ignored. A UTF-8 character is read
    // whole first.
    state_ = State::Ground;
    if (utf8_continuations(byte) == 0) {
        add(out, KeyType::Ignored);
        return;
    }
    ground(byte, out);  // adds nothing: the character's first byte
    alt_ = true;
}

// Inside ESC [, ESC [ [ or ESC O.
void KeyDecoder::in_sequence(unsigned char byte, Keys& out) {
    const State state = state_;
    if (state == State::CsiStart && byte == '[') {
        state_ = State::LinuxFKey;
        return;
    }
    if (is_final(byte)) {
        state_ = State::Ground;
        add(out, KeyType::Ignored);  // an arrow, function or editing key
        return;
    }
    const bool csi = state == State::CsiStart || state == State::Csi;
    if ((csi && (is_parameter(byte) || is_intermediate(byte))) || (state == State::Ss3 && is_parameter(byte))) {
        if (csi) state_ = State::Csi;
        return;
    }
    ground(byte, out);  // not part of the sequence: the sequence is dropped, the byte counts
}

void KeyDecoder::in_utf8(unsigned char byte, Keys& out) {
    const auto lead = static_cast<unsigned char>(partial_.bytes[0]);
    const bool fits = partial_.length == 1 ? second_byte_fits(lead, byte) : (byte >= 0x80 && byte <= 0xBF);
    if (!fits) {
        ground(byte, out);  // the broken character is dropped
        return;
    }
    partial_.bytes[partial_.length++] = static_cast<char>(byte);
    if (--utf8_needed_ > 0) return;
    state_ = State::Ground;
    // U+0080..U+009F are control characters; with Alt, any character is an
    // Alt key.
    if (alt_ || (lead == 0xC2 && byte < 0xA0)) {
        alt_ = false;
        add(out, KeyType::Ignored);
        return;
    }
    add(out, KeyType::Char, word_of({{partial_.bytes[0], partial_.bytes[1], partial_.bytes[2], partial_.bytes[3]}}),
        partial_.length);
}

void KeyDecoder::feed_other(unsigned char byte, Keys& out) {
    switch (state_) {
    case State::Ground: ground(byte, out); break;
    case State::Escape:
    case State::AltEscape: after_escape(byte, out); break;
    case State::CsiStart:
    case State::Csi:
    case State::LinuxFKey:
    case State::Ss3: in_sequence(byte, out); break;
    case State::Utf8: in_utf8(byte, out); break;
    }
}

Keys KeyDecoder::pause() {
    const State was = state_;
    state_ = State::Ground;
    alt_ = false;
    Keys out;
    switch (was) {
    case State::Ground: break;
    case State::Escape:
    case State::AltEscape: add(out, KeyType::ClearLine); break;  // Escape alone, or Alt with Escape
    default: add(out, KeyType::Ignored); break;                  // an incomplete key is dropped
    }
    return out;
}

}  // namespace console
