// Terminal input bytes to keys. Pure: the caller reads the bytes and tells
// the decoder when a short pause passed with a key still incomplete (that is
// how a lone Escape is told from the start of a sequence).
#pragma once

#include <cstdint>

namespace console {

enum class KeyType : std::uint8_t {
    None,            // no key yet: more bytes belong to this one
    Char,            // a printable character, ASCII or one whole UTF-8 sequence
    DeleteChar,      // Backspace (0x7F, 0x08) or Ctrl-S
    ClearLine,       // Escape alone or Ctrl-A
    RestOfPrevious,  // Ctrl-F
    OneOfPrevious,   // Ctrl-D
    Enter,           // CR or LF
    Ignored,         // any other control key or key sequence
};

struct Key {
    KeyType type = KeyType::None;
    std::uint8_t length = 0;  // bytes of a Char
    char bytes[4] = {};
};

class KeyDecoder {
public:
    Key feed(unsigned char byte);
    Key pause();
    bool incomplete() const { return state_ != State::Ground; }

private:
    enum class State : std::uint8_t { Ground, Escape, Csi, Ss3, Utf8 };
    Key ground(unsigned char byte);

    State state_ = State::Ground;
    Key partial_;
    std::uint8_t utf8_needed_ = 0;
};

}  // namespace console
