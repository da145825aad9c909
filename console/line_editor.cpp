#include "console/line_editor.h"

#include <cstring>

#include "console/char_width.h"

namespace console {
namespace {

// The character at text[at]: its length in bytes and its columns.
int columns_at(std::string_view text, std::size_t at, std::size_t& length) {
    return char_columns(decode_utf8(text.substr(at), length));
}

// What Backspace takes and Ctrl-D brings back: a character with a width and
// the combining marks that follow it. The end of the one starting at `at`.
std::size_t unit_end(std::string_view text, std::size_t at) {
    std::size_t length = 0;
    columns_at(text, at, length);
    at += length;
    while (at < text.size() && columns_at(text, at, length) == 0) at += length;
    return at;
}

std::size_t unit_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at = unit_end(text, at)) ++count;
    return count;
}

// Byte offset of the unit numbered `index` (or the end).
std::size_t offset_of_unit(std::string_view text, std::size_t index) {
    std::size_t at = 0;
    while (at < text.size() && index-- > 0) at = unit_end(text, at);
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
    std::size_t last = 0;
    for (std::size_t at = 0; at < length_; at = unit_end(text(), at)) last = at;
    length_ = last;
    echo.erase_char();
}

void LineEditor::type(const Key& key, EchoSink& echo) {
    const std::string_view bytes(key.bytes, key.length);
    if (length_ + bytes.size() > kCapacity) return;  // the full line ignores it: no width to look up
    std::size_t length = 0;
    const int columns = columns_at(bytes, 0, length);
    // Not shown by the terminal, or a combining mark with nothing to go on.
    if (columns < 0 || (columns == 0 && length_ == 0)) return;
    append(bytes, echo);
}

// Append up to `characters` characters of the previous line, from the
// position that matches the current line's length in characters.
void LineEditor::bring_back(std::size_t characters, EchoSink& echo) {
    const std::string_view before = previous();
    std::size_t at = offset_of_unit(before, unit_count(text()));
    while (characters-- > 0 && at < before.size()) {
        const std::size_t end = unit_end(before, at);
        if (length_ + (end - at) > kCapacity) return;
        append(before.substr(at, end - at), echo);
        at = end;
    }
}

bool LineEditor::apply(const Key& key, EchoSink& echo) {
    switch (key.type) {
    case KeyType::Char: type(key, echo); break;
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
    case KeyType::Ignored: break;
    }
    return false;
}

}  // namespace console
