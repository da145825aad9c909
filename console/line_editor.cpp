#include "console/line_editor.h"

#include <cstring>

namespace console {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Bytes of the UTF-8 character that starts at text[at].
std::size_t char_size(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    while (end < text.size() && is_continuation(text[end])) ++end;
    return end - at;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (char byte : text) count += is_continuation(byte) ? 0U : 1U;
    return count;
}

// Byte offset of the character numbered `index` (or the end).
std::size_t offset_of_char(std::string_view text, std::size_t index) {
    std::size_t at = 0;
    while (at < text.size() && index > 0) {
        at += char_size(text, at);
        --index;
    }
    return at;
}

}  // namespace

void LineEditor::start() { length_ = 0; }

void LineEditor::finish() {
    std::memcpy(previous_, text_, length_);
    previous_length_ = length_;
}

void LineEditor::append(std::string_view bytes, EchoSink& echo) {
    if (bytes.empty() || length_ + bytes.size() > kCapacity) return;
    std::memcpy(text_ + length_, bytes.data(), bytes.size());
    length_ += bytes.size();
    echo.echo(bytes);
}

void LineEditor::delete_char(EchoSink& echo) {
    if (length_ == 0) return;
    do --length_;
    while (length_ > 0 && is_continuation(text_[length_]));
    echo.erase_char();
}

// Append up to `characters` characters of the previous line, from the
// position that matches the current line's length in characters.
void LineEditor::bring_back(std::size_t characters, EchoSink& echo) {
    const std::string_view before = previous();
    std::size_t at = offset_of_char(before, char_count(text()));
    while (characters-- > 0 && at < before.size()) {
        const std::size_t size = char_size(before, at);
        if (length_ + size > kCapacity) return;
        append(before.substr(at, size), echo);
        at += size;
    }
}

bool LineEditor::apply(const Key& key, EchoSink& echo) {
    switch (key.type) {
    case KeyType::Char: append({key.bytes, key.length}, echo); break;
    case KeyType::DeleteChar: delete_char(echo); break;
    case KeyType::ClearLine:
        while (length_ > 0) delete_char(echo);
        break;
    case KeyType::RestOfPrevious: bring_back(kCapacity, echo); break;
    case KeyType::OneOfPrevious: bring_back(1, echo); break;
    case KeyType::Enter:
        finish();
        echo.line_end();
        return true;
    case KeyType::None:
    case KeyType::Ignored: break;
    }
    return false;
}

}  // namespace console
