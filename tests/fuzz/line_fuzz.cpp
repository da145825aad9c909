// libFuzzer target: arbitrary key bytes through the key decoder, the line
// editor and the screen writer, and each finished line through the number
// reader, as the type question uses them. It checks, beyond the sanitizers:
// the stored line never exceeds its capacity; what the echo shows on a model
// terminal (of any width, with deferred wrap, wide characters and combining
// marks) is the question and the stored line, each character where the
// 80-column screen and the terminal's own wrap put it; on a terminal of 80
// columns or more the cursor is on the next row as soon as the 80th column
// is written;
// the number reader agrees with a plain reference conversion built on
// strtoll.
//
// Input encoding: byte 0x00 starts a pair. 0x00 0x00 is a NUL key; 0x00 and
// any other byte is a pause (as after a lone Escape) followed by that byte.
// Byte 0xFF (never part of UTF-8) starts an event: 0xFF and a byte of 0x80
// or more is a stop and `fg` (the shell leaves the cursor on a fresh row and
// the line is drawn again); at the very start, 0xFF and a byte b below 0x80
// makes the terminal 20 + b columns wide instead of 80.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "console/char_width.h"
#include "console/console.h"
#include "console/key_decoder.h"
#include "console/line_editor.h"
#include "console/screen_writer.h"
#include "pick/number_reader.h"

namespace {

[[noreturn]] void fail(const char* what) {
    (void)std::fprintf(stderr, "line_fuzz: %s\n", what);
    std::abort();
}

// What the second cell of a wide character holds.
const std::string kSecondHalf = "\x01";

// A terminal with deferred wrap that understands exactly the bytes the
// screen writer may send; anything else is a failure. A cell holds the
// character shown there with its marks, or nothing.
class ModelTerminal final : public console::ByteSink {
public:
    explicit ModelTerminal(std::size_t columns) : columns_(columns) {}
    void put(std::string_view bytes) override {
        for (char c : bytes) feed(static_cast<unsigned char>(c));
    }
    // The cursor as an index into the rows laid end to end.
    std::size_t cursor() const { return row_ * columns_ + column_ + (pending_ ? 1 : 0); }
    const std::string& cell(std::size_t index) const {
        static const std::string blank;
        const std::size_t r = index / columns_;
        return r < rows_.size() ? rows_[r][index % columns_] : blank;
    }
    std::size_t cells() const { return rows_.size() * columns_; }
    std::size_t column() const { return column_; }
    bool pending() const { return pending_; }
    // As after the shell had the terminal: the cursor at the start of a
    // fresh row below everything.
    void fresh_row() {
        row_ = rows_.size();
        column_ = 0;
        pending_ = false;
        grow();
    }

private:
    void feed(unsigned char c) {
        if (!sequence_.empty()) {
            sequence_ += static_cast<char>(c);
            if (c >= 0x40 && c <= 0x7E && sequence_.size() > 2)
                run_sequence();
            else if (sequence_.size() > 8)
                fail("unfinished control sequence");
            return;
        }
        if (!utf8_.empty() || c >= 0x80) {
            utf8_ += static_cast<char>(c);
            std::size_t length = 0;
            const char32_t code = console::decode_utf8(utf8_, length);
            if (code == console::kNotUtf8) {
                if (utf8_.size() >= 4) fail("invalid UTF-8 on the screen");
                return;
            }
            show(utf8_, console::char_columns(code));
            utf8_.clear();
            return;
        }
        if (c == 0x1B) {
            sequence_.assign(1, static_cast<char>(0x1B));
        } else if (c == '\r') {
            column_ = 0;
            pending_ = false;
        } else if (c == '\n') {
            ++row_;
            pending_ = false;
            grow();
        } else if (c >= 0x20 && c != 0x7F) {
            show(std::string(1, static_cast<char>(c)), 1);
        } else {
            fail("control byte on the screen");
        }
    }
    void show(const std::string& character, int width) {
        if (width < 0) fail("a character the terminal does not show");
        if (width == 0) {
            // On the character before the cursor, or under it while the
            // terminal waits to wrap.
            std::size_t at = column_ + (pending_ ? 1 : 0);
            while (at > 0 && rows_[row_][at - 1] == kSecondHalf) --at;
            if (at == 0) fail("a combining mark with no character before it");
            rows_[row_][at - 1] += character;
            return;
        }
        const auto w = static_cast<std::size_t>(width);
        if (pending_ || column_ + w > columns_) {
            ++row_;
            column_ = 0;
            pending_ = false;
            grow();
        }
        rows_[row_][column_] = character;
        if (w == 2) rows_[row_][column_ + 1] = kSecondHalf;
        column_ += w;
        if (column_ == columns_) {
            column_ = columns_ - 1;
            pending_ = true;
        }
    }
    void run_sequence() {
        const std::string s = sequence_;
        sequence_.clear();
        pending_ = false;
        char* end = nullptr;
        const long n = s.size() == 3 ? 1 : std::strtol(s.c_str() + 2, &end, 10);
        if (s[1] != '[' || (s.size() > 3 && end != s.c_str() + s.size() - 1)) fail("malformed control sequence");
        switch (s.back()) {
        case 'A':
            if (n < 1 || static_cast<std::size_t>(n) > row_) fail("cursor up beyond the top row");
            row_ -= static_cast<std::size_t>(n);
            break;
        case 'B':
            row_ += static_cast<std::size_t>(n);
            grow();
            break;
        case 'G':
            if (n < 1 || static_cast<std::size_t>(n) > columns_) fail("column out of the screen");
            column_ = static_cast<std::size_t>(n - 1);
            break;
        case 'K':
            if (s != "\x1b[K") fail("malformed erase");
            for (std::size_t c = column_; c < columns_; ++c) rows_[row_][c].clear();
            break;
        default: fail("unexpected control sequence");
        }
    }
    void grow() {
        while (rows_.size() <= row_) rows_.emplace_back(columns_);
    }

    std::size_t columns_;
    std::vector<std::vector<std::string>> rows_{std::vector<std::string>(columns_)};
    std::size_t row_ = 0;
    std::size_t column_ = 0;
    bool pending_ = false;
    std::string sequence_;
    std::string utf8_;
};

struct WriterEcho final : console::EchoSink {
    console::ScreenWriter& writer;
    explicit WriterEcho(console::ScreenWriter& w) : writer(w) {}
    void echo(std::string_view text) override { writer.text(text); }
    void erase_char() override { writer.erase_last_char(); }
    void line_end() override { writer.line_end(); }
};

// Where the line's characters belong, by the rules of the 80-column screen
// on a terminal `columns` wide, worked out afresh: the cells from the line's
// first row on, and the cursor after them.
struct Expected {
    std::vector<std::string> cells;
    std::size_t cursor = 0;
};

Expected expected_screen(std::string_view line, std::size_t columns) {
    Expected e;
    std::size_t row = 0;
    std::size_t column = 0;
    std::size_t screen_column = 0;
    bool waiting = false;  // at the terminal's last column, to wrap with the next character
    std::size_t last = 0;  // the cell of the last character with a width
    const auto next_row = [&] {
        ++row;
        column = 0;
        waiting = false;
    };
    for (std::size_t at = 0; at < line.size();) {
        std::size_t length = 0;
        const int width = console::char_columns(console::decode_utf8(line.substr(at), length));
        const std::string character(line.substr(at, length));
        at += length;
        if (width == 0) {
            e.cells[last] += character;
            continue;
        }
        const auto w = static_cast<std::size_t>(width);
        if (screen_column + w > console::kColumns) {
            next_row();  // the screen breaks the row before a wide character that does not fit
            screen_column = 0;
        }
        if (waiting || column + w > columns) next_row();  // the terminal's own wrap
        last = row * columns + column;
        e.cells.resize(std::max(e.cells.size(), last + w));
        e.cells[last] = character;
        if (w == 2) e.cells[last + 1] = kSecondHalf;
        column += w;
        screen_column += w;
        if (column == columns) {
            column = columns - 1;
            waiting = true;
        }
        if (screen_column == console::kColumns) {
            next_row();  // the screen's own wrap: the cursor is on the next row at once
            screen_column = 0;
        }
    }
    e.cursor = row * columns + column + (waiting ? 1 : 0);
    return e;
}

// The screen from where the line starts must show the question and the
// stored line where they belong and nothing else, the cursor after them. A
// cell with nothing in it and a blank one look the same.
void check_screen(const ModelTerminal& screen, std::size_t start, std::size_t columns, std::string_view line) {
    const Expected e = expected_screen(line, columns);
    if (screen.cursor() != start + e.cursor) fail("the cursor is not after the stored line");
    const auto shown = [](std::string_view cell) { return cell.empty() ? std::string_view(" ") : cell; };
    for (std::size_t i = start; i < std::max(screen.cells(), start + e.cells.size()); ++i) {
        const std::size_t at = i - start;
        if (shown(screen.cell(i)) != shown(at < e.cells.size() ? std::string_view(e.cells[at]) : std::string_view()))
            fail("the screen does not show the stored line");
    }
}

struct OneLine final : pick::LineSource {
    std::string line;
    bool given = false;
    bool read_line(std::span<char, console::kLineBufferSize> buffer, std::size_t& length) override {
        if (given) return false;
        given = true;
        line.copy(buffer.data(), std::min(line.size(), buffer.size()));
        length = line.size();
        return true;
    }
};

// The number rules, by a route of their own: strtoll on the digits.
void reference(const std::string& line, std::int16_t& answer, std::uint16_t& error) {
    answer = 0;
    error = 0;
    std::size_t i = 0;
    while (i < line.size() && static_cast<unsigned char>(line[i]) <= 32) ++i;
    if (i == line.size()) {
        error = pick::kReadFailed;  // the line had no token, and no line follows
        return;
    }
    std::string token;
    while (i < line.size() && token.size() < 32 && static_cast<unsigned char>(line[i]) > 32) token += line[i++];
    std::string_view rest = token;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    int base = 10;
    if (!rest.empty() && rest[0] == '$') {
        base = 16;
        rest.remove_prefix(1);
    }
    const char* allowed = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    if (rest.empty() || rest.find_first_not_of(allowed) != std::string_view::npos) {
        error = pick::kInvalidNumber;
        return;
    }
    const std::string digits(rest);
    errno = 0;
    const long long magnitude = std::strtoll(digits.c_str(), nullptr, base);
    if (errno == ERANGE || magnitude > (negative ? 2147483648LL : 2147483647LL)) {
        error = pick::kInvalidNumber;
        return;
    }
    const long long value = negative ? -magnitude : magnitude;
    answer = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned long long>(value) & 0xFFFF));
}

void check_number(std::string_view text) {
    OneLine source;
    source.line = std::string(text) + "\r\n";
    pick::TextInput input{source};
    std::uint16_t error = 0;
    const std::int16_t answer = pick::read_integer(input, error);
    std::int16_t expected_answer = 0;
    std::uint16_t expected_error = 0;
    reference(source.line, expected_answer, expected_error);
    if (answer != expected_answer || error != expected_error) fail("the number reader disagrees with the reference");
    pick::discard_line(input, error);
    if (input.position > input.length) fail("the discard ran past the line");
}

constexpr std::string_view kQuestion = " Choose the type of data (Default:Single=1, Double=2, Extended=3):";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool locale_set = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    if (!locale_set) fail("no C.UTF-8 locale");
    std::size_t i = 0;
    std::size_t columns = console::kColumns;
    if (size >= 2 && data[0] == 0xFF && data[1] < 0x80) {
        columns = 20 + data[1];
        i = 2;
    }
    ModelTerminal screen(columns);
    console::ScreenWriter writer(screen);
    writer.set_terminal_columns(static_cast<int>(columns));
    WriterEcho echo(writer);
    console::KeyDecoder decoder;
    console::LineEditor editor;

    std::size_t start = screen.cursor();
    writer.text(kQuestion);
    writer.start_input();
    editor.start();
    const auto check = [&] {
        if (editor.text().size() > console::LineEditor::kCapacity) fail("the line is over its capacity");
        check_screen(screen, start, columns, std::string(kQuestion) + std::string(editor.text()));
        if (columns >= console::kColumns &&
            (screen.pending() || screen.column() != static_cast<std::size_t>(writer.column())))
            fail("the cursor is not where the 80-column screen has it");
    };
    const auto apply_keys = [&](const console::Keys& keys) {
        for (const console::Key& key : keys) {
            if (!editor.apply(key, echo)) {
                check();
                continue;
            }
            check_number(editor.text());
            start = screen.cursor();
            writer.text(kQuestion);
            writer.start_input();
            editor.start();
            check();
        }
    };
    for (; i < size; ++i) {
        unsigned char byte = data[i];
        if (byte == 0xFF && i + 1 < size) {
            ++i;
            if (data[i] >= 0x80) {
                screen.fresh_row();
                start = screen.cursor();
                writer.redraw();
                check();
            }
            continue;
        }
        if (byte == 0 && i + 1 < size) {
            ++i;
            if (data[i] != 0) {
                if (decoder.incomplete()) apply_keys(decoder.pause());
                byte = data[i];
            }
        }
        apply_keys(decoder.feed(byte));
    }
    return 0;
}
