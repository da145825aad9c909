#include "console/key_decoder.h"

namespace console {
namespace {

Key key(KeyType type) {
    Key k;
    k.type = type;
    return k;
}

// How many continuation bytes a UTF-8 lead byte needs; 0 for an invalid lead.
std::uint8_t continuation_count(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 2;
    if (lead >= 0xF0 && lead <= 0xF4) return 3;
    return 0;
}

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

Key KeyDecoder::ground(unsigned char byte) {
    state_ = State::Ground;
    switch (byte) {
    case 0x1B: state_ = State::Escape; return key(KeyType::None);
    case 0x7F:
    case 0x08:
    case 0x13: return key(KeyType::DeleteChar);
    case 0x01: return key(KeyType::ClearLine);
    case 0x06: return key(KeyType::RestOfPrevious);
    case 0x04: return key(KeyType::OneOfPrevious);
    case 0x0D:
    case 0x0A: return key(KeyType::Enter);
    default: break;
    }
    if (byte >= 0x20 && byte < 0x7F) {
        Key k = key(KeyType::Char);
        k.bytes[0] = static_cast<char>(byte);
        k.length = 1;
        return k;
    }
    utf8_needed_ = continuation_count(byte);
    if (utf8_needed_ == 0) return key(KeyType::Ignored);
    partial_ = key(KeyType::Char);
    partial_.bytes[0] = static_cast<char>(byte);
    partial_.length = 1;
    state_ = State::Utf8;
    return key(KeyType::None);
}

Key KeyDecoder::feed(unsigned char byte) {
    switch (state_) {
    case State::Ground: return ground(byte);
    case State::Escape:
        if (byte == '[') {
            state_ = State::Csi;
            return key(KeyType::None);
        }
        if (byte == 'O') {
            state_ = State::Ss3;
            return key(KeyType::None);
        }
        if (byte == 0x1B) return key(KeyType::ClearLine);  // the first Escape was alone
        state_ = State::Ground;
        return key(KeyType::Ignored);  // Alt with a key
    case State::Csi:
        if (byte >= 0x20 && byte <= 0x3F) return key(KeyType::None);  // parameters, intermediates
        if (byte >= 0x40 && byte <= 0x7E) {
            state_ = State::Ground;
            return key(KeyType::Ignored);  // final byte: arrow, function or editing key
        }
        return ground(byte);  // a control byte cuts the sequence short and counts itself
    case State::Ss3: state_ = State::Ground; return key(KeyType::Ignored);
    case State::Utf8: {
        const auto lead = static_cast<unsigned char>(partial_.bytes[0]);
        const bool fits = partial_.length == 1 ? second_byte_fits(lead, byte) : (byte >= 0x80 && byte <= 0xBF);
        if (!fits) return ground(byte);  // the broken sequence is dropped
        partial_.bytes[partial_.length++] = static_cast<char>(byte);
        if (--utf8_needed_ > 0) return key(KeyType::None);
        state_ = State::Ground;
        // U+0080..U+009F are control characters too.
        if (lead == 0xC2 && byte < 0xA0) return key(KeyType::Ignored);
        return partial_;
    }
    }
    return key(KeyType::Ignored);
}

Key KeyDecoder::pause() {
    const State was = state_;
    state_ = State::Ground;
    if (was == State::Escape) return key(KeyType::ClearLine);
    if (was == State::Ground) return key(KeyType::None);
    return key(KeyType::Ignored);
}

}  // namespace console
