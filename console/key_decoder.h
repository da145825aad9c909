// Terminal input bytes to keys. Pure: the caller reads the bytes, tells the
// decoder when no byte came for kSequencePauseMs while a key was incomplete
// (that is how a lone Escape is told from the start of a sequence), and
// gets back from each byte and each pause the keys it completes.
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

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The keys one byte or one pause completes, oldest first. At most two, by
// construction: a byte or a pause ends at most one key of its own, and a
// byte can show, besides, that an Escape before it was alone (a control
// byte right after an Escape, anything but the start of a sequence after
// two), which is the one path that adds a key before calling the ones that
// add the byte's own. The decoder keeps no key, so none is lost in it
// however many bytes are fed before the keys are used.
class Keys {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const Key& operator[](std::size_t i) const { return keys_[i]; }
    const Key* begin() const { return keys_; }
    const Key* end() const { return keys_ + count_; }
    // Key i into `key`, field by field as the decoder writes them: a copy
    // of the whole key right after its fields were written would read them
    // with one wide load, which the processor cannot forward from the
    // narrow stores still pending, and would wait for those to finish.
    void copy(std::size_t i, Key& key) const {
        key.type = keys_[i].type;
        key.length = keys_[i].length;
        std::memcpy(key.bytes, keys_[i].bytes, sizeof key.bytes);
    }

private:
    friend class KeyDecoder;
    Key keys_[2];
    std::size_t count_ = 0;
};

class KeyDecoder {
public:
    // One byte in; the keys it completes out.
    Keys feed(unsigned char byte) {
        Keys out;
        // Most of what is typed or pasted, here at once: a printable ASCII
        // character outside any sequence.
        if (state_ == State::Ground && byte >= 0x20 && byte < 0x7F)
            add(out, KeyType::Char, word_of({{static_cast<char>(byte), 0, 0, 0}}), 1);
        else
            feed_other(byte, out);
        return out;
    }
    // No byte came for kSequencePauseMs: an incomplete key ends here.
    Keys pause();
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
    // A key's four bytes, in their order in memory.
    struct FourBytes {
        char bytes[4];
    };
    static std::uint32_t word_of(FourBytes four) { return std::bit_cast<std::uint32_t>(four); }

    void feed_other(unsigned char byte, Keys& out);
    // Each adds at most one key to `out`, the one the byte ends.
    void ground(unsigned char byte, Keys& out);
    void in_sequence(unsigned char byte, Keys& out);
    void in_utf8(unsigned char byte, Keys& out);
    // First the Escape before the byte if that was alone, then at most
    // the byte's own key.
    void after_escape(unsigned char byte, Keys& out);
    // The next key of `out`: of this type, with these bytes, the four
    // written as one word (see Keys::copy).
    static void add(Keys& out, KeyType type, std::uint32_t bytes = 0, std::uint8_t length = 0) {
        Key& key = out.keys_[out.count_++];
        key.type = type;
        key.length = length;
        std::memcpy(key.bytes, &bytes, sizeof key.bytes);
    }

    State state_ = State::Ground;
    bool alt_ = false;  // an Escape came before the character being read
    Key partial_;
    std::uint8_t utf8_needed_ = 0;
};

}  // namespace console
