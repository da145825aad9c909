// Editing of one input line, key by key. Pure: keys in, the stored text and
// the echo (through an EchoSink) out. A character is what takes columns on
// the terminal with the combining marks after it: Backspace takes it whole
// and Ctrl-D brings it back whole. A character the terminal does not show,
// and a combining mark with no character before it, are not stored.
#pragma once

#include <cstddef>
#include <string_view>

#include "console/key_decoder.h"

namespace console {

class EchoSink {
public:
    virtual void echo(std::string_view text) = 0;
    virtual void erase_char() = 0;  // take the last echoed character, with its marks, off the screen
    virtual void line_end() = 0;

protected:
    ~EchoSink() = default;
};

class LineEditor {
public:
    // Bytes a line can hold; a key that does not fit whole is ignored.
    static constexpr std::size_t kCapacity = 127;

    void start();  // a new, empty line; the previous line is kept for Ctrl-F and Ctrl-D
    // Apply one key; true when it ended the line (Enter).
    bool apply(const Key& key, EchoSink& echo);
    // The line can receive no more keys: it becomes the previous line as it is.
    void finish();

    std::string_view text() const { return {text_, length_}; }
    std::string_view previous() const { return {previous_, previous_length_}; }

private:
    void type(const Key& key, EchoSink& echo);
    void append(std::string_view bytes, EchoSink& echo);
    void delete_char(EchoSink& echo);
    void bring_back(std::size_t characters, EchoSink& echo);

    char text_[kCapacity] = {};
    std::size_t length_ = 0;
    char previous_[kCapacity] = {};
    std::size_t previous_length_ = 0;
};

}  // namespace console
