// libFuzzer target: arbitrary key bytes through the key decoder, the line
// editor and the screen writer, and each finished line through the number
// reader, as the type question uses them. It checks, beyond the sanitizers:
// the stored line never exceeds its capacity; what the echo shows on a model
// terminal is the stored line; the number reader agrees with a plain
// reference conversion built on strtoll.
//
// Input encoding: byte 0x00 starts a pair. 0x00 0x00 is a NUL key; 0x00 and
// any other byte is a pause (as after a lone Escape) followed by that byte.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "console/key_decoder.h"
#include "console/line_editor.h"
#include "console/screen_writer.h"
#include "pick/number_reader.h"

namespace {

[[noreturn]] void fail(const char* what) {
    (void)std::fprintf(stderr, "line_fuzz: %s\n", what);
    std::abort();
}

// A terminal of 80 columns with deferred wrap that understands exactly the
// bytes the screen writer may send; anything else is a failure.
class ModelTerminal final : public console::ByteSink {
public:
    void put(std::string_view bytes) override {
        for (char c : bytes) feed(static_cast<unsigned char>(c));
    }
    // The cursor as an index into the rows laid end to end.
    std::size_t cursor() const { return row_ * 80 + column_ + (pending_ ? 1 : 0); }
    const std::string& cell(std::size_t index) const {
        static const std::string blank;
        const std::size_t r = index / 80;
        return r < rows_.size() ? rows_[r][index % 80] : blank;
    }
    std::size_t cells() const { return rows_.size() * 80; }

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
        if (c == 0x1B) {
            sequence_.assign(1, static_cast<char>(0x1B));
        } else if (c == '\r') {
            column_ = 0;
            pending_ = false;
        } else if (c == '\n') {
            ++row_;
            pending_ = false;
            grow();
        } else if (c >= 0x80 && c < 0xC0) {
            if (last_ == nullptr) fail("continuation byte without a character");
            *last_ += static_cast<char>(c);
        } else if (c >= 0x20 && c != 0x7F) {
            if (pending_) {
                ++row_;
                column_ = 0;
                pending_ = false;
                grow();
            }
            grow();
            last_ = &rows_[row_][column_];
            *last_ = std::string(1, static_cast<char>(c));
            if (column_ == 79)
                pending_ = true;
            else
                ++column_;
        } else {
            fail("control byte on the screen");
        }
    }
    void run_sequence() {
        const std::string s = sequence_;
        sequence_.clear();
        last_ = nullptr;
        pending_ = false;
        if (s == "\x1b[A") {
            if (row_ == 0) fail("cursor up from the top row");
            --row_;
        } else if (s.back() == 'G') {
            char* end = nullptr;
            const long n = std::strtol(s.c_str() + 2, &end, 10);
            if (*end != 'G') fail("malformed column move");
            if (n < 1 || n > 80) fail("column out of the screen");
            column_ = static_cast<std::size_t>(n - 1);
        } else {
            fail("unexpected control sequence");
        }
    }
    void grow() {
        while (rows_.size() <= row_) rows_.emplace_back(80);
    }

    std::vector<std::vector<std::string>> rows_;
    std::size_t row_ = 0;
    std::size_t column_ = 0;
    bool pending_ = false;
    std::string* last_ = nullptr;
    std::string sequence_;
};

struct WriterEcho final : console::EchoSink {
    console::ScreenWriter& writer;
    explicit WriterEcho(console::ScreenWriter& w) : writer(w) {}
    void echo(std::string_view text) override { writer.text(text); }
    void erase_char() override { writer.erase_last_char(); }
    void line_end() override { writer.line_end(); }
};

// The stored line must be what the screen shows from where it starts to the
// cursor, and nothing but blanks may follow.
void check_screen(const ModelTerminal& screen, std::size_t start, std::string_view text) {
    std::string shown;
    for (std::size_t i = start; i < screen.cursor(); ++i) shown += screen.cell(i);
    if (shown != text) fail("the screen does not show the stored line");
    for (std::size_t i = screen.cursor(); i < screen.cells(); ++i)
        if (!screen.cell(i).empty() && screen.cell(i) != " ") fail("left-over character after the cursor");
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
    ModelTerminal screen;
    console::ScreenWriter writer(screen);
    WriterEcho echo(writer);
    console::KeyDecoder decoder;
    console::LineEditor editor;

    writer.text(kQuestion);
    std::size_t start = screen.cursor();
    editor.start();
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char byte = data[i];
        if (byte == 0 && i + 1 < size) {
            ++i;
            if (data[i] != 0) {
                if (decoder.incomplete() && editor.apply(decoder.pause(), echo)) fail("a pause ended a line");
                byte = data[i];
            }
        }
        const console::Key key = decoder.feed(byte);
        const bool ended = editor.apply(key, echo);
        if (editor.text().size() > console::LineEditor::kCapacity) fail("the line is over its capacity");
        if (ended) {
            check_number(editor.text());
            writer.text(kQuestion);
            start = screen.cursor();
            editor.start();
        } else {
            check_screen(screen, start, editor.text());
        }
    }
    return 0;
}
