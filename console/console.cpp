#include "console/console.h"

#include <algorithm>

#include "console/key_decoder.h"
#include "console/line_editor.h"
#include "console/screen_writer.h"
#include "console/terminal.h"

namespace console {
namespace {

// How long to wait after an Escape for the rest of a key sequence.
constexpr int kSequencePauseMs = 40;

struct TerminalSink final : ByteSink {
    bool ok = true;
    void put(std::string_view bytes) override {
        if (ok && !bytes.empty()) ok = write_terminal(bytes.data(), bytes.size());
    }
};

struct WriterEcho final : EchoSink {
    ScreenWriter& writer;
    explicit WriterEcho(ScreenWriter& w) : writer(w) {}
    void echo(std::string_view text) override { writer.text(text); }
    void erase_char() override { writer.erase_last_char(); }
    void line_end() override { writer.line_end(); }
};

// Constant-initialised, so usable from start-up whatever the order of the
// program's translation units.
constinit TerminalSink sink;
constinit ScreenWriter writer(sink);
constinit KeyDecoder decoder;
constinit LineEditor editor;

template <class Output> bool checked(Output output) {
    if (!have_terminal()) return false;
    sink.ok = true;
    output();
    return sink.ok;
}

// The next key, or false when the terminal is gone.
bool next_key(Key& key) {
    for (;;) {
        unsigned char byte = 0;
        const ReadStatus status = read_terminal_byte(byte, decoder.incomplete() ? kSequencePauseMs : -1);
        if (status == ReadStatus::Gone) return false;
        key = status == ReadStatus::Timeout ? decoder.pause() : decoder.feed(byte);
        if (key.type != KeyType::None) return true;
    }
}

}  // namespace

bool open() { return open_terminal(); }
void close() { close_terminal(); }

bool write(std::string_view text) {
    return checked([&] { writer.text(text); });
}
bool line_end() {
    return checked([] { writer.line_end(); });
}
bool clear_screen() {
    return checked([] { writer.clear_screen(); });
}
bool delete_line() {
    return checked([] { writer.delete_line(); });
}

bool read_line(std::span<char, kLineBufferSize> buffer, std::size_t& length) {
    length = 0;
    if (!have_terminal()) return false;
    enter_key_mode();
    editor.start();
    WriterEcho echo(writer);
    bool ended = false;
    Key key;
    while (!ended && next_key(key)) ended = editor.apply(key, echo);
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
    next_key(key);  // a whole key, so no part of a sequence is left for the shell
    leave_key_mode();
}

}  // namespace console
