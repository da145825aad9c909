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

// The end of the zero-width characters from `at` on; `next` is the
// character there, if any.
std::size_t skip_zero_width(std::string_view bytes, std::size_t at, Char& next) {
    while (at < bytes.size()) {
        next = char_at(bytes, at);
        if (next.columns != 0) break;
        at += next.length;
    }
    return at;
}

bool has_mark(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const Char c = char_at(bytes, at);
        if (c.mark) return true;
        at += c.length;
    }
    return false;
}

}  // namespace

// Every character of line_[0, length) with a width, in order, where writing
// the line from the start of its first row puts it: the 80-column screen's
// breaks, then the terminal's own wrap. Zero-width bytes before the first
// such character take no place and are no glyph.
template <class Each> ScreenWriter::End ScreenWriter::lay_out(std::size_t length, Each each) const {
    const std::string_view line(line_, length);
    End end;
    Cursor& cursor = end.cursor;
    const auto next_row = [&cursor] { cursor = {cursor.row + 1, 0, false}; };
    Char c{};
    for (std::size_t at = skip_zero_width(line, 0, c); at < line.size();) {
        Glyph glyph;
        glyph.start = at;
        glyph.columns = c.columns;
        if (end.column + c.columns > kColumns) {
            glyph.break_before = true;
            end.column = 0;
            next_row();
        }
        // A wide character that does not fit in the terminal's row goes
        // whole to the next, as terminals do.
        if (cursor.pending || cursor.column + c.columns > terminal_columns_) next_row();
        glyph.cell = cursor;
        cursor.column += c.columns;
        if (cursor.column >= terminal_columns_) cursor = {cursor.row, terminal_columns_ - 1, true};
        end.column += c.columns;
        if (end.column == kColumns) {
            glyph.break_after = true;
            end.column = 0;
            next_row();
        }
        at = skip_zero_width(line, at + c.length, c);
        glyph.end = at;
        each(glyph);
    }
    return end;
}

ScreenWriter::End ScreenWriter::end_of(std::size_t length) const {
    return lay_out(length, [](const Glyph&) {});
}

int ScreenWriter::column() const { return end_of(line_length_).column; }

// The start of the input's last character with a width (the marks after it
// go with it); the input's start when it has none; kLineMax when the input
// is empty.
std::size_t ScreenWriter::last_input_char() const {
    if (input_start_ >= line_length_) return kLineMax;
    std::size_t last = input_start_;
    lay_out(line_length_, [&](const Glyph& glyph) {
        if (glyph.start >= input_start_) last = glyph.start;
    });
    return last;
}

// Characters of the current line, without CR or LF, after what it holds.
void ScreenWriter::append(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t fits = 0;
        while (fits < bytes.size()) {
            const std::size_t length = char_at(bytes, fits).length;
            if (line_length_ + fits + length > kLineMax) break;
            fits += length;
        }
        if (fits == 0) {
            put(bytes);  // longer than any line the programs write: passed on, not kept
            return;
        }
        const std::size_t from = line_length_;
        std::memcpy(line_ + from, bytes.data(), fits);
        line_length_ += fits;
        draw_from(from);
        forget_rows_before_input();
        bytes.remove_prefix(fits);
    }
}

// The line has new bytes from `from` on; the terminal shows it up to there.
void ScreenWriter::draw_from(std::size_t from) {
    Char first{};
    const std::size_t lead = skip_zero_width({line_, line_length_}, 0, first);
    if (lead > from) put({line_ + from, lead - from});
    const End end = lay_out(line_length_, [&](const Glyph& glyph) {
        if (glyph.end <= from) return;  // on the screen as it is
        const std::string_view bytes(line_ + glyph.start, glyph.end - glyph.start);
        if (glyph.start < from) {
            // Zero-width bytes after a character on the screen. The terminal
            // puts a mark on the character before its cursor, and the
            // cursor is after this one unless the writer's line break took
            // it to the next row: then the character is written again, with
            // its marks.
            const std::string_view added(line_ + from, glyph.end - from);
            if (!glyph.break_after || !has_mark(added)) {
                put(added);
                return;
            }
            move_to(glyph.cell);
        } else if (glyph.break_before) {
            put(kLineBreak);
        }
        put(bytes);
        if (glyph.break_after) put(kLineBreak);
    });
    cursor_ = end.cursor;
}

// The line keeps line_[0, offset): the characters after it are blanked, a
// character that loses marks is written again without them, and the cursor
// goes to the new end.
void ScreenWriter::take_back(std::size_t offset) {
    const auto after = [this](Cursor cell, int columns) {
        cell.column += columns;
        if (cell.column >= terminal_columns_) cell = {cell.row, terminal_columns_ - 1, true};
        return cell;
    };
    Glyph last;  // the last character that stays
    lay_out(line_length_, [&](const Glyph& glyph) {
        if (glyph.start < offset) last = glyph;
        if (glyph.end <= offset) return;
        move_to(glyph.cell);
        if (glyph.start < offset) {
            put({line_ + glyph.start, offset - glyph.start});
        } else {
            put(std::string_view("  ", static_cast<std::size_t>(glyph.columns)));
        }
        cursor_ = after(glyph.cell, glyph.columns);
    });
    line_length_ = offset;
    const End end = end_of(offset);
    if (end.cursor == cursor_) return;
    if (end.cursor.pending) {
        // A move cannot leave the cursor waiting at the last column to
        // wrap; writing the character there again does.
        move_to(last.cell);
        put({line_ + last.start, std::min(last.end, offset) - last.start});
    } else {
        move_to(end.cursor);
    }
    cursor_ = end.cursor;
}

// The writer broke the row. Until the input starts, the line that counts
// for erase and redraw is the cursor's row: the question, not the rule of
// "=" before it, which has no line end of its own. The rows up to the last
// break go.
void ScreenWriter::forget_rows_before_input() {
    if (input_start_ != kLineMax) return;
    std::size_t kept_from = 0;
    int first_row = 0;
    lay_out(line_length_, [&](const Glyph& glyph) {
        if (glyph.break_before) {
            kept_from = glyph.start;
            first_row = glyph.cell.row;
        }
        if (glyph.break_after) {
            kept_from = glyph.end;
            first_row = glyph.cell.row + 1;
        }
    });
    if (first_row == 0) return;
    std::memmove(line_, line_ + kept_from, line_length_ - kept_from);
    line_length_ -= kept_from;
    cursor_.row -= first_row;
}

void ScreenWriter::move_to(Cursor to) {
    char move[32];
    const int up = cursor_.row - to.row;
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
    cursor_ = {to.row, to.column, false};
}

void ScreenWriter::put(std::string_view bytes) {
    if (out_length_ + bytes.size() > kOutMax) flush();
    if (bytes.size() > kOutMax) {
        sink_.put(bytes);
        return;
    }
    std::memcpy(out_ + out_length_, bytes.data(), bytes.size());
    out_length_ += bytes.size();
}

void ScreenWriter::flush() {
    if (out_length_ == 0) return;
    sink_.put({out_, out_length_});
    out_length_ = 0;
}

void ScreenWriter::text(std::string_view bytes) {
    std::size_t run = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (bytes[at] != '\r' && bytes[at] != '\n') continue;
        append(bytes.substr(run, at - run));
        put(bytes.substr(at, 1));
        start_line();
        run = at + 1;
    }
    append(bytes.substr(run));
    flush();
}

void ScreenWriter::start_line() {
    if (line_length_ > 0) {
        std::memcpy(previous_, line_, line_length_);
        previous_length_ = line_length_;
    }
    line_length_ = 0;
    input_start_ = kLineMax;
    cursor_ = {};
}

void ScreenWriter::line_end() {
    put(kLineBreak);
    start_line();
    flush();
}

void ScreenWriter::clear_screen() {
    put("\x1b[H\x1b[2J");
    start_line();
    previous_length_ = 0;
    flush();
}

void ScreenWriter::delete_line() {
    put("\r\x1b[M");
    start_line();
    previous_length_ = 0;
    flush();
}

void ScreenWriter::start_input() { input_start_ = line_length_; }

void ScreenWriter::erase_last_char() {
    const std::size_t offset = last_input_char();
    if (offset == kLineMax) return;
    take_back(offset);
    flush();
}

void ScreenWriter::redraw() {
    const bool line_is_empty = line_length_ == 0;
    char saved[kLineMax];
    const std::size_t length = line_is_empty ? previous_length_ : line_length_;
    std::memcpy(saved, line_is_empty ? previous_ : line_, length);
    const std::size_t input_start = input_start_;
    put("\r\x1b[K");
    line_length_ = 0;
    cursor_ = {};
    append({saved, length});
    if (line_is_empty && length > 0) line_end();
    input_start_ = input_start;
    flush();
}

void ScreenWriter::set_terminal_columns(int columns) {
    if (columns <= 0) columns = kColumns;
    columns = std::max(columns, 2);
    if (columns == terminal_columns_) return;
    terminal_columns_ = columns;
    cursor_ = end_of(line_length_).cursor;
}

}  // namespace console
