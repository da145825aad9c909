#include "console/console.h"

#include <unistd.h>
#include <algorithm>
#include <clocale>
#include <cstdlib>

#include "console/key_decoder.h"
#include "console/line_editor.h"
#include "console/screen_writer.h"
#include "console/terminal.h"
#include "core/system_calls.h"

namespace console {
namespace {

// Bytes to a descriptor; after the first refused write it writes no more,
// and `ok` says so.
template <bool (*Write)(const char* data, std::size_t size)> struct CheckedSink final : ByteSink {
    bool ok = true;
    void put(std::string_view bytes) override {
        if (ok && !bytes.empty()) ok = Write(bytes.data(), bytes.size());
    }
};

// The standard output, for a screen that is not the controlling terminal.
bool write_stdout(const char* data, std::size_t size) { return core::sys::write_all(STDOUT_FILENO, data, size); }

struct WriterEcho final : EchoSink {
    ScreenWriter& writer;
    explicit WriterEcho(ScreenWriter& w) : writer(w) {}
    void echo(std::string_view text) override { writer.text(text); }
    void erase_char() override { writer.erase_last_char(); }
    void line_end() override { writer.line_end(); }
};

// Constant-initialised, so usable from start-up whatever the order of the
// program's translation units.
constinit CheckedSink<write_terminal> sink;
constinit ScreenWriter writer(sink);
constinit KeyDecoder decoder;
constinit LineEditor editor;
constinit CheckedSink<write_stdout> stdout_sink;
constinit ScreenWriter stdout_writer(stdout_sink);

void follow_terminal_width() {
    if (take_resize()) writer.set_terminal_columns(terminal_columns());
}

template <class Output> bool checked(Output output) {
    if (!have_terminal()) return false;
    follow_terminal_width();
    sink.ok = true;
    output();
    return sink.ok;
}

// The next whole key, or false when the terminal is gone. What the
// terminal has is read in one go and decoded byte by byte; a redraw after a
// stop, and a new width, are seen to between two reads.
bool next_key(Key& key) {
    // Room for what one read of the terminal gives: its input buffer holds
    // 4096 bytes. Memory stays flat however much is pasted.
    static constinit unsigned char input[4096] = {};
    static constinit std::size_t input_length = 0;
    static constinit std::size_t input_used = 0;
    // The second of two keys that one byte completed, until it is asked for.
    static constinit Keys later;
    const auto hand_out = [&key](const Keys& keys) {
        if (keys.empty()) return false;
        keys.copy(0, key);
        if (keys.size() > 1) later = keys;
        return true;
    };
    if (!later.empty()) {
        later.copy(1, key);
        later = Keys{};
        return true;
    }
    for (;;) {
        if (input_used < input_length) {
            if (hand_out(decoder.feed(input[input_used++]))) return true;
            continue;
        }
        // Between two reads: what one read gives is decoded in microseconds.
        follow_terminal_width();
        if (take_redraw()) writer.redraw();
        switch (read_terminal(input, input_length, decoder.incomplete() ? kSequencePauseMs : -1)) {
        case ReadStatus::Gone: return false;
        case ReadStatus::Signal: break;
        case ReadStatus::Timeout:
            if (hand_out(decoder.pause())) return true;
            break;
        case ReadStatus::Bytes: input_used = 0; break;
        }
    }
}

// Character widths as the user's terminal shows them. The keys are read as
// UTF-8 whatever the locale says; in a locale of single-byte characters
// ("C", as where no locale is set) the widths come from C.UTF-8. Loaded at
// the first line read, the first place where a character beyond ASCII can
// come: the programs' own text is ASCII, which needs no locale, and loading
// one costs a start several file opens and a large mapping.
void use_user_locale() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    (void)std::setlocale(LC_CTYPE, "");
    if (MB_CUR_MAX == 1) (void)std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace

bool open() {
    if (!open_terminal()) return false;
    writer.set_terminal_columns(terminal_columns());
    return true;
}
void close() { close_terminal(); }

bool write(std::string_view text) {
    return checked([&] { writer.text(text); });
}
bool line_end() {
    return checked([] { writer.line_end(); });
}
bool clear_screen() {
    if (!have_terminal()) {
        // No controlling terminal, but the screen may still be there.
        if (!core::sys::isatty(STDOUT_FILENO)) return false;
        stdout_sink.ok = true;
        stdout_writer.clear_screen();
        return stdout_sink.ok;
    }
    return checked([] { writer.clear_screen(); });
}
bool delete_line() {
    return checked([] { writer.delete_line(); });
}

bool read_line(std::span<char, kLineBufferSize> buffer, std::size_t& length) {
    length = 0;
    if (!have_terminal()) return false;
    use_user_locale();
    enter_key_mode();
    editor.start();
    writer.start_input();
    WriterEcho echo(writer);
    bool ended = false;
    Key key;
    sink.ok = true;
    set_waiting_for_keys(true);
    while (!ended && sink.ok && next_key(key)) ended = editor.apply(key, echo);
    set_waiting_for_keys(false);
    ended = ended && sink.ok;  // an echo the terminal refused ends the line unread
    // Key mode stays on until the final key wait or close(): back in line
    // mode between two answers, keys typed fast would be echoed by the
    // terminal itself and a Ctrl-S would stop its output.
    if (!ended) {
        editor.finish();
        return false;
    }
    const std::string_view text = editor.text();
    // A line and its CR LF, not a C string.
    static_assert(LineEditor::kCapacity + 2 <= buffer.size());
    std::copy_n(text.data(), text.size(), buffer.begin());
    std::copy_n("\r\n", 2, buffer.begin() + static_cast<std::ptrdiff_t>(text.size()));
    length = text.size() + 2;
    return true;
}

// The last read of a program: it leaves key mode.
void wait_key() {
    if (!have_terminal()) return;
    enter_key_mode();
    Key key;
    set_waiting_for_keys(true);
    next_key(key);  // a whole key, so no part of a sequence is left for the shell
    set_waiting_for_keys(false);
    leave_key_mode();
}

}  // namespace console
