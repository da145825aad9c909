// The console's pure parts: key decoding, line editing and the 80-column screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/key_decoder.h"
#include "console/line_editor.h"
#include "console/screen_writer.h"

namespace {

using console::KeyDecoder;
using console::KeyType;

// Echo as a transcript: text as is, "<" for an erased character, "|" for the line end.
struct Transcript final : console::EchoSink {
    std::string shown;
    void echo(std::string_view text) override { shown += text; }
    void erase_char() override { shown += '<'; }
    void line_end() override { shown += '|'; }
};

struct Typed {
    std::string text;
    std::string echo;
    bool ended = false;
};

// Feed the chunks as a terminal delivers them; between chunks comes a pause
// long enough to tell a lone Escape from a sequence.
Typed type_line(console::LineEditor& editor, const std::vector<std::string>& chunks) {
    KeyDecoder decoder;
    Transcript echo;
    Typed typed;
    editor.start();
    for (const std::string& chunk : chunks) {
        for (char byte : chunk) {
            if (typed.ended) break;  // reading stops at the line end
            const console::Key key = decoder.feed(static_cast<unsigned char>(byte));
            if (editor.apply(key, echo)) typed.ended = true;
        }
        if (!typed.ended && decoder.incomplete() && editor.apply(decoder.pause(), echo)) typed.ended = true;
    }
    typed.text = std::string(editor.text());
    typed.echo = echo.shown;
    return typed;
}

TEST(LineEditor, KeysAsTerminalsSendThem) {
    struct Case {
        std::vector<std::string> chunks;
        const char* text;
        const char* echo;
    } const cases[] = {
        {{"abc\r"}, "abc", "abc|"},
        {{"12\n"}, "12", "12|"},  // LF ends a line too
        {{"ab\x7f"
          "c\r"},
         "ac",
         "ab<c|"},  // Backspace
        {{"ab\x08\x13"
          "c\r"},
         "c",
         "ab<<c|"},  // Ctrl-H and Ctrl-S delete too
        {{"\x7f"
          "a\r"},
         "a",
         "a|"},  // nothing to delete
        {{"abc\x01"
          "x\r"},
         "x",
         "abc<<<x|"},                                                 // Ctrl-A clears
        {{"abc\x1b", "x\r"}, "x", "abc<<<x|"},                        // Escape alone clears
        {{"a\x1b\x1b", "b\r"}, "b", "a<b|"},                          // two Escapes in a row
        {{"a\x1b[Ab\x1b[15~c\x1b[3~d\x1bOPe\r"}, "abcde", "abcde|"},  // Up, F5, Delete, F1
        {{"a\x1b[1;5Cb\r"}, "ab", "ab|"},                             // Ctrl-Right, with parameters
        {{"a\x1bxb\r"}, "ab", "ab|"},                                 // Alt-x
        {{"a\x1b[1\rb"}, "a", "a|"},                                  // a control byte cuts a sequence short
        {{"a\x02\x09\x03\x1a\x1c\x11"
          "b\r"},
         "ab",
         "ab|"},                                                                // other control keys are ignored
        {{"\xc3\xa9t\xc3\xa9\x7f\x7f\r"}, "\xc3\xa9", "\xc3\xa9t\xc3\xa9<<|"},  // UTF-8 whole
        {{"a\xff\xc3(b\xed\xa0\x80"
          "c\r"},
         "a(bc",
         "a(bc|"},  // invalid UTF-8 dropped
        {{"a\xc2\x85"
          "b\r"},
         "ab",
         "ab|"},                            // U+0085 is a control character
        {{"\xe2\x82", "\xac\r"}, "", "|"},  // a sequence cut by a pause
        {{"12"}, "12", "12"},               // not ended yet
    };
    for (const Case& c : cases) {
        console::LineEditor editor;
        const Typed typed = type_line(editor, c.chunks);
        EXPECT_EQ(typed.text, c.text) << c.chunks[0];
        EXPECT_EQ(typed.echo, c.echo) << c.chunks[0];
    }
}

TEST(LineEditor, CtrlFAndCtrlDBringBackThePreviousLine) {
    struct Case {
        const char* previous;
        const char* keys;
        const char* text;
    } const cases[] = {
        {"12345", "\x06\r", "12345"},                    // Ctrl-F: all of it
        {"12345", "ab\x06\r", "ab345"},                  // from the current length on
        {"12345", "a\x04\x04\r", "a23"},                 // Ctrl-D: one character a time
        {"12", "abc\x06\x04\r", "abc"},                  // nothing left to bring
        {"\xc3\xa9\xc3\xa8x", "a\x06\r", "a\xc3\xa8x"},  // counted in characters
        {"", "\x06\r", ""},
    };
    for (const Case& c : cases) {
        console::LineEditor editor;
        type_line(editor, {std::string(c.previous) + "\r"});
        EXPECT_EQ(type_line(editor, {c.keys}).text, c.text) << c.keys;
    }
}

TEST(LineEditor, KeysBeyondTheCapacityAreIgnored) {
    console::LineEditor editor;
    const Typed full = type_line(editor, {std::string(130, 'x') + "\r"});
    EXPECT_EQ(full.text, std::string(console::LineEditor::kCapacity, 'x'));
    EXPECT_EQ(full.echo, std::string(console::LineEditor::kCapacity, 'x') + "|");
    // A two-byte character does not go into the last free byte.
    const Typed almost = type_line(editor, {std::string(126, 'y') + "\xc3\xa9z\r"});
    EXPECT_EQ(almost.text, std::string(126, 'y') + "z");
    // Ctrl-F stops at the capacity too.
    const Typed back = type_line(editor, {"ab\x06\r"});
    EXPECT_EQ(back.text.size(), 127U);
}

struct Bytes final : console::ByteSink {
    std::string out;
    void put(std::string_view bytes) override { out += bytes; }
};

TEST(ScreenWriter, WrapsAtColumn80AndErasesAcrossRows) {
    Bytes sink;
    console::ScreenWriter screen(sink);
    screen.text(std::string(80, '='));
    EXPECT_EQ(screen.column(), 80);
    EXPECT_EQ(sink.out, std::string(80, '=')) << "the 80th character waits for the next";
    screen.text("ab");
    EXPECT_EQ(sink.out, std::string(80, '=') + "\r\nab");
    screen.erase_last_char();
    screen.erase_last_char();
    screen.erase_last_char();  // the last '=' of the row above
    EXPECT_EQ(sink.out.substr(84), "\x1b[2G \x1b[2G\x1b[1G \x1b[1G\x1b[A\x1b[80G \x1b[80G");
    EXPECT_EQ(screen.column(), 79);
    sink.out.clear();
    screen.text(
        "\xc3\xa9"
        "x");  // one column for a UTF-8 character: x is the 81st
    EXPECT_EQ(screen.column(), 1);
    screen.line_end();
    EXPECT_EQ(sink.out, "\xc3\xa9\r\nx\r\n");
    screen.text(std::string(79, 'a') + "\r\n" + std::string(80, 'b'));
    EXPECT_EQ(screen.column(), 80);
    screen.delete_line();
    EXPECT_EQ(screen.column(), 0);
}

}  // namespace
