// Terminal input bytes to keys. Pure: the caller reads the bytes, tells the
// decoder when no byte came for kSequencePauseMs while a key was incomplete
// (that is how a lone Escape is told from the start of a sequence), and
// takes the keys out.
//
// Every key a terminal sends is read whole, so that no part of it is taken
// for typed text or left behind in the input:
// - control sequences: ESC [, parameter bytes 0x30-0x3F, intermediate bytes
//   0x20-0x2F, one final byte 0x40-0x7E (ESC [ 1 ; 5 A, ESC [ 1 5 ~);
// - the Linux console's F1-F5: ESC [ [ A to ESC [ [ E;
// - SS3 keys: ESC O, optional parameter bytes 0x30-0x3F, one final byte
//   0x40-0x7E (ESC O P, ESC O 2 P);
// - Alt as an Escape before a key, a sequence included (ESC x, ESC ESC [ A);
// - UTF-8 characters.
// A byte that cannot continue a sequence cuts it short and counts as itself,
// so an Enter is never swallowed. An Escape followed by a pause or by a
// control byte is the clear-line key, and the control byte counts after it.
#pragma once

#include <cstdint>

namespace console {

// How long a key may pause between two of its bytes and still be one key.
// Over ssh the bytes of one key can arrive 150 ms apart, and a lone Escape
// must still clear the line within 0.3 s: 200 ms keeps a margin both ways.
inline constexpr int kSequencePauseMs = 200;

enum class KeyType : std::uint8_t {
    Char,            // a printable character, ASCII or one whole UTF-8 sequence
    DeleteChar,      // Backspace (0x7F, 0x08) or Ctrl-S
    ClearLine,       // Escape alone or Ctrl-A
    RestOfPrevious,  // Ctrl-F
    OneOfPrevious,   // Ctrl-D
    Enter,           // CR or LF
    Ignored,         // any other control key or key sequence
};

struct Key {
    KeyType type = KeyType::Ignored;
    std::uint8_t length = 0;  // bytes of a Char
    char bytes[4] = {};
};

class KeyDecoder {
public:
    void feed(unsigned char byte);
    // No byte came for kSequencePauseMs: an incomplete key ends here.
    void pause();
    // The next whole key, oldest first; false when there is none yet.
    bool take(Key& key);
    // Bytes of a key have come and the key is not whole yet: wait for the
    // rest at most kSequencePauseMs, then call pause().
    bool incomplete() const { return state_ != State::Ground; }

private:
    enum class State : std::uint8_t {
        Ground,
        Escape,     // ESC
        AltEscape,  // ESC ESC: Alt with Escape, or with a sequence to come
        CsiStart,   // ESC [ and nothing more yet
        Csi,        // ESC [ and parameter or intermediate bytes
        LinuxFKey,  // ESC [ [
        Ss3,        // ESC O and any parameter bytes
        Utf8,       // a UTF-8 lead byte and some of its continuation bytes
    };
    void ground(unsigned char byte);
    void after_escape(unsigned char byte);
    void in_sequence(unsigned char byte);
    void in_utf8(unsigned char byte);
    void emit(KeyType type);
    void emit(const Key& key);

    State state_ = State::Ground;
    bool alt_ = false;  // an Escape came before the character being read
    Key partial_;
    std::uint8_t utf8_needed_ = 0;
    Key out_[2];  // at most two keys come of one byte: a lone Escape and a control key
    std::uint8_t out_count_ = 0;
};

}  // namespace console
