#include "console/screen_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "console/char_width.h"

namespace console {
namespace {

constexpr std::string_view kLineBreak = "\r\n";

// Columns the writer counts for one character of any text. Controls take
// none; so does a stray continuation byte, which the terminal adds to the
// character before it; a character the locale does not print is shown as
// something, in one column.
int columns_of(char32_t c, unsigned char first_byte) {
    if (c == kNotUtf8) return first_byte >= 0x80 && first_byte < 0xC0 ? 0 : 1;
    if (is_control_char(c)) return 0;
    const int columns = char_columns(c);
    return columns >= 0 ? columns : 1;
}

struct Char {
    std::size_t length;
    int columns;
    bool mark;  // a printable character of no width, drawn on the one before it
};

Char char_at(std::string_view bytes, std::size_t at) {
    std::size_t length = 0;
    const char32_t c = decode_utf8(bytes.substr(at), length);
    const int columns = columns_of(c, static_cast<unsigned char>(bytes[at]));
    return {length, columns, columns == 0 && c != kNotUtf8 && !is_control_char(c)};
}

}  // namespace

ScreenWriter::Step ScreenWriter::advance(Place& place, int columns) const {
    Step step;
    if (columns == 0) {
        step.cell = place.cursor;
        return step;
    }
    const auto next_row = [](Place& p) {
        p.column = 0;
        p.cursor = {p.cursor.row + 1, 0, false};
    };
    if (place.column + columns > kColumns) {
        step.break_before = true;
        next_row(place);
    }
    Cursor& cursor = place.cursor;
    if (cursor.pending) cursor = {cursor.row + 1, 0, false};
    // A wide character that does not fit in the terminal's row goes whole
    // to the next, as terminals do.
    if (cursor.column + columns > terminal_columns_) cursor = {cursor.row + 1, 0, false};
    step.cell = cursor;
    cursor.column += columns;
    if (cursor.column >= terminal_columns_) cursor = {cursor.row, terminal_columns_ - 1, true};
    place.column += columns;
    place.wrapped = place.column == kColumns;
    if (place.wrapped) {
        step.break_after = true;
        next_row(place);
    }
    return step;
}

ScreenWriter::Place ScreenWriter::layout_of(std::string_view line) const {
    Place place;
    for (std::size_t at = 0; at < line.size();) {
        const Char c = char_at(line, at);
        advance(place, c.columns);
        at += c.length;
    }
    return place;
}

// The start of the input's last character with a width (the marks after it
// go with it), or kLineMax when the input is empty.
std::size_t ScreenWriter::last_input_char() const {
    const std::string_view line(line_, line_length_);
    std::size_t last = kLineMax;
    for (std::size_t at = input_start_; at < line.size();) {
        const Char c = char_at(line, at);
        if (!c.mark || last == kLineMax) last = at;
        at += c.length;
    }
    return last;
}

void ScreenWriter::move_to(Cursor to) {
    char move[32];
    const int up = at_.cursor.row - to.row;
    int n = 0;
    if (up == 1) {
        n = std::snprintf(move, sizeof move, "\x1b[A");
    } else if (up > 1) {
        n = std::snprintf(move, sizeof move, "\x1b[%dA", up);
    } else if (up < 0) {
        n = std::snprintf(move, sizeof move, "\x1b[%dB", -up);
    }
    // Absolute column moves rather than backspaces: a backspace from the
    // "wrap pending" state lands on different columns on different terminals.
    n += std::snprintf(move + n, sizeof move - static_cast<std::size_t>(n), "\x1b[%dG", to.column + 1);
    put({move, static_cast<std::size_t>(n)});
    at_.cursor = {to.row, to.column, false};
}

// Put the cursor where the character at line_[offset] was written, so that
// writing the line from there on lands where it was.
void ScreenWriter::move_before(std::size_t offset) {
    const Place before = layout_of({line_, offset});
    Place placed = before;
    const Step step = advance(placed, char_at({line_, line_length_}, offset).columns);
    move_to(step.cell);
    at_.column = step.break_before ? 0 : before.column;
    at_.wrapped = false;
}

void ScreenWriter::record(std::string_view bytes) {
    if (line_length_ + bytes.size() > kLineMax) return;  // longer than any line the programs write
    std::memcpy(line_ + line_length_, bytes.data(), bytes.size());
    line_length_ += bytes.size();
}

void ScreenWriter::write_chars(std::string_view bytes) {
    std::size_t run = 0;  // the bytes from here to `at` are not sent yet
    for (std::size_t at = 0; at < bytes.size();) {
        const char byte = bytes[at];
        if (byte == '\r' || byte == '\n') {
            put(bytes.substr(run, at + 1 - run));
            run = ++at;
            start_line();
            continue;
        }
        const Char c = char_at(bytes, at);
        const std::string_view one = bytes.substr(at, c.length);
        // A mark goes on the character before it, which must be just
        // before the cursor. It is not when that character filled the row
        // and the line break is sent already, nor when it is the last of a
        // terminal's row and the cursor was moved to the start of the next
        // (an erase does that). Then write the character again with it.
        const bool base_behind =
            at_.wrapped || (at_.column > 0 && at_.cursor.column == 0 && !at_.cursor.pending && at_.cursor.row > 0);
        if (c.mark && base_behind && line_length_ > 0) {
            put(bytes.substr(run, at - run));
            const std::size_t base = last_char_start();
            record(one);
            move_before(base);
            put({line_ + base, line_length_ - base});
            advance(at_, char_at({line_, line_length_}, base).columns);
            if (at_.wrapped) put(kLineBreak);
            at += c.length;
            run = at;
            continue;
        }
        const Step step = advance(at_, c.columns);
        if (step.break_before) {
            put(bytes.substr(run, at - run));
            put(kLineBreak);
            run = at;
            if (forget_rows_before_input()) advance(at_, c.columns);
        }
        record(one);
        at += c.length;
        if (step.break_after) {
            put(bytes.substr(run, at - run));
            put(kLineBreak);
            run = at;
            forget_rows_before_input();
        }
    }
    put(bytes.substr(run));
}

std::size_t ScreenWriter::last_char_start() const {
    const std::string_view line(line_, line_length_);
    std::size_t last = 0;
    for (std::size_t at = 0; at < line.size();) {
        const Char c = char_at(line, at);
        if (!c.mark) last = at;
        at += c.length;
    }
    return last;
}

// The writer broke the row. Until the input starts, the line that counts
// for erase and redraw is the cursor's row: the question, not the rule of
// "=" before it, which has no line end of its own.
bool ScreenWriter::forget_rows_before_input() {
    if (input_start_ != kLineMax) return false;
    const bool wrapped = at_.wrapped;
    line_length_ = 0;
    at_ = Place{};
    at_.wrapped = wrapped;
    return true;
}

void ScreenWriter::text(std::string_view bytes) { write_chars(bytes); }

void ScreenWriter::start_line() {
    if (line_length_ > 0) {
        std::memcpy(previous_, line_, line_length_);
        previous_length_ = line_length_;
    }
    line_length_ = 0;
    input_start_ = kLineMax;
    at_ = Place{};
}

void ScreenWriter::line_end() {
    put(kLineBreak);
    start_line();
}

void ScreenWriter::clear_screen() {
    put("\x1b[H\x1b[2J");
    start_line();
    previous_length_ = 0;
}

void ScreenWriter::delete_line() {
    put("\r\x1b[M");
    start_line();
    previous_length_ = 0;
}

void ScreenWriter::start_input() { input_start_ = line_length_; }

void ScreenWriter::erase_last_char() {
    const std::size_t offset = last_input_char();
    if (offset == kLineMax) return;
    const Place before = layout_of({line_, offset});
    Place placed = before;
    const int columns = char_at({line_, line_length_}, offset).columns;
    const Step step = advance(placed, columns);
    line_length_ = offset;
    if (columns == 0) return;
    move_to(step.cell);
    put(std::string_view("  ", static_cast<std::size_t>(columns)));
    at_.cursor.column += columns;
    if (at_.cursor.column >= terminal_columns_) at_.cursor = {at_.cursor.row, terminal_columns_ - 1, true};
    // Back to where the cursor was before the character; from "wrap
    // pending" to the cell the next character will take instead.
    move_to(before.cursor.pending ? step.cell : before.cursor);
    at_.column = before.column;
    at_.wrapped = before.wrapped;
}

void ScreenWriter::redraw() {
    const bool line_is_empty = line_length_ == 0;
    char saved[kLineMax];
    const std::size_t length = line_is_empty ? previous_length_ : line_length_;
    std::memcpy(saved, line_is_empty ? previous_ : line_, length);
    const std::size_t input_start = input_start_;
    put("\r\x1b[K");
    line_length_ = 0;
    at_ = Place{};
    write_chars({saved, length});
    if (line_is_empty && length > 0) line_end();
    input_start_ = input_start;
}

void ScreenWriter::set_terminal_columns(int columns) {
    if (columns <= 0) columns = kColumns;
    columns = std::max(columns, 2);
    if (columns == terminal_columns_) return;
    terminal_columns_ = columns;
    const Place place = layout_of({line_, line_length_});
    at_.cursor = place.cursor;
}

}  // namespace console
