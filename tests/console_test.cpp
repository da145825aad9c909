// The console's pure parts: key decoding, character widths, line editing and
// the 80-column screen on terminals of any width.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "console/char_width.h"
#include "console/key_decoder.h"
#include "console/line_editor.h"
#include "console/screen_writer.h"

namespace {

using console::KeyDecoder;
using console::KeyType;

// The locale the tests measure widths under.
void use_utf8_locale() { ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr); }

// Bytes as they reach the program: each chunk after `gap_ms` of silence.
struct Arrival {
    int gap_ms;
    std::string bytes;
};

// As the console reads: a silence of kSequencePauseMs or more while a key is
// incomplete is a pause. The bytes of one arrival are fed one after the
// other before any of their keys is used, as a reader that takes all the
// terminal has in one read may do.
template <class Apply> void arrive(KeyDecoder& decoder, const std::vector<Arrival>& arrivals, Apply apply) {
    for (const Arrival& a : arrivals) {
        std::vector<console::Key> keys;
        const auto keep = [&keys](const console::Keys& completed) {
            keys.insert(keys.end(), completed.begin(), completed.end());
        };
        if (decoder.incomplete() && a.gap_ms >= console::kSequencePauseMs) keep(decoder.pause());
        for (char byte : a.bytes) keep(decoder.feed(static_cast<unsigned char>(byte)));
        for (const console::Key& key : keys)
            if (!apply(key)) return;
    }
}

// Keys as text: a character as itself, the other keys by name.
std::string keys_of(const std::vector<Arrival>& arrivals) {
    KeyDecoder decoder;
    std::string keys;
    arrive(decoder, arrivals, [&](const console::Key& key) {
        switch (key.type) {
        case KeyType::Char: keys.append(key.bytes, key.length); break;
        case KeyType::DeleteChar: keys += "<del>"; break;
        case KeyType::ClearLine: keys += "<clear>"; break;
        case KeyType::RestOfPrevious: keys += "<rest>"; break;
        case KeyType::OneOfPrevious: keys += "<one>"; break;
        case KeyType::Enter: keys += "<enter>"; break;
        case KeyType::Ignored: keys += "<ignored>"; break;
        }
        return true;
    });
    if (decoder.incomplete()) keys += "...";
    return keys;
}

// Within a key, bytes that arrive this far apart (a slow ssh link) still
// make one key; a lone Escape clears the line within 0.3 s of typing it.
constexpr int kSlowLinkGapMs = 150;
constexpr int kEscapeAloneGapMs = 280;

TEST(KeyDecoder, EverySequenceIsOneKeyHoweverItsBytesArrive) {
    const char* const sequences[] = {
        "\x1b[A",           "\x1b[1;5A", "\x1b[15~",   "\x1b[3~",       "\x1b[200~",  "\x1b[?1;2c",  "\x1b[1 q",
        "\x1b[[A",          "\x1b[[B",   "\x1b[[C",    "\x1b[[D",       "\x1b[[E",    "\x1bOP",      "\x1bO2P",
        "\x1bOA",           "\x1bx",     "\x1b\x1b[A", "\x1b\x1b[1;3B", "\x1b\x1bOP", "\x1b\x1b[[A", "\x1b\xc3\xa9",
        "\x1b\xe4\xb8\xad",
        "\x1b\x31",  // Alt-1
    };
    for (const std::string sequence : sequences) {
        EXPECT_EQ(keys_of({{0, sequence + "\r"}}), "<ignored><enter>") << sequence;
        // Split in two at every byte, with a slow link's pause.
        for (std::size_t at = 1; at < sequence.size(); ++at) {
            EXPECT_EQ(keys_of({{0, sequence.substr(0, at)}, {kSlowLinkGapMs, sequence.substr(at) + "\r"}}),
                      "<ignored><enter>")
                << sequence << " split at " << at;
        }
        // Every byte on its own, and the Enter after another pause.
        std::vector<Arrival> bytes;
        for (char byte : sequence) bytes.push_back({kSlowLinkGapMs, std::string(1, byte)});
        bytes.push_back({kSlowLinkGapMs, "\r"});
        EXPECT_EQ(keys_of(bytes), "<ignored><enter>") << sequence << " byte by byte";
    }
}

TEST(KeyDecoder, KeysAndTheirEdges) {
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        const char* keys;
    } const cases[] = {
        {"the editing keys", {{0, "\x7f\x08\x13\x01\x06\x04\r\n"}}, "<del><del><del><clear><rest><one><enter><enter>"},
        {"other control keys",
         {{0, std::string("\x02\x09\x03\x1a\x1c\x11\x00", 7)}},
         "<ignored><ignored><ignored><ignored><ignored><ignored><ignored>"},
        {"Escape alone", {{0, "\x1b"}, {kEscapeAloneGapMs, "\r"}}, "<clear><enter>"},
        {"Escape waits for the rest", {{0, "\x1b"}}, "..."},
        {"Escape, then a key after the pause", {{0, "\x1b"}, {kEscapeAloneGapMs, "x"}}, "<clear>x"},
        {"two Escapes alone", {{0, "\x1b\x1b"}, {kEscapeAloneGapMs, "\r"}}, "<clear><enter>"},
        {"Escape, then Alt-Up", {{0, "\x1b\x1b\x1b[A\r"}}, "<clear><ignored><enter>"},
        {"Escape, then Alt-x", {{0, "\x1b\x1bx\r"}}, "<clear><ignored><enter>"},
        {"Escape, then Enter at once", {{0, "\x1b\r"}}, "<clear><enter>"},
        {"Escape, then Backspace at once", {{0, "\x1b\x7f"}}, "<clear><del>"},
        {"Enter cuts a control sequence short", {{0, "\x1b[1\r"}}, "<enter>"},
        {"Enter after ESC O is Enter", {{0, "\x1bO\r"}}, "<enter>"},
        {"Enter after ESC [ [ is Enter", {{0, "\x1b[[\r"}}, "<enter>"},
        {"a byte outside the grammar counts itself", {{0, "\x1bO x\x1b[1\xc3\xa9"}}, " x\xc3\xa9"},
        {"Escape starts a new sequence", {{0, "\x1b[1\x1b[B\r"}}, "<ignored><enter>"},
        {"a cut sequence is dropped", {{0, "\x1b[1"}, {kEscapeAloneGapMs, "5~\r"}}, "<ignored>5~<enter>"},
        {"Alt-[ and Alt-O",
         {{0, "\x1b["}, {kEscapeAloneGapMs, "\x1bO"}, {kEscapeAloneGapMs, "\r"}},
         "<ignored><ignored><enter>"},
        {"UTF-8 whole", {{0, "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\r"}}, "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80<enter>"},
        {"UTF-8 over a slow link",
         {{0, "\xf0"}, {kSlowLinkGapMs, "\x9f\x98"}, {kSlowLinkGapMs, "\x80"}},
         "\xf0\x9f\x98\x80"},
        {"UTF-8 cut by a pause", {{0, "\xe2\x82"}, {kEscapeAloneGapMs, "\xac\r"}}, "<ignored><ignored><enter>"},
        {"invalid UTF-8", {{0, "\xff\xc3(\xed\xa0\x80\xc0\xaf"}}, "<ignored>(<ignored><ignored><ignored><ignored>"},
        {"U+0085 is a control", {{0, "\xc2\x85"}}, "<ignored>"},
        // Bytes that end two keys each, and keys after them, fed before
        // any key is used: none is lost.
        {"Escape, Escape, Ctrl-A and a",
         {{0,
           "\x1b\x1b\x01"
           "a"}},
         "<clear><clear>a"},
        {"Escape, Ctrl-A and a",
         {{0,
           "\x1b\x01"
           "a"}},
         "<clear><clear>a"},
        {"Escape, Enter and a", {{0, "\x1b\ra"}}, "<clear><enter>a"},
        {"Escape, Escape, Backspace and z", {{0, "\x1b\x1b\x7fz"}}, "<clear><del>z"},
        {"Escape, then Alt-x, then y", {{0, "\x1b\x1bxy"}}, "<clear><ignored>y"},
        {"Escape, then Alt-Up, then b", {{0, "\x1b\x1b\x1b[Ab"}}, "<clear><ignored>b"},
        {"Escape and Ctrl-A twice, then Enter", {{0, "\x1b\x01\x1b\x01\r"}}, "<clear><clear><clear><clear><enter>"},
        {"three Escapes, then Ctrl-F and 1",
         {{0,
           "\x1b\x1b\x1b\x06"
           "1"}},
         "<clear><clear><rest>1"},
    };
    for (const Case& c : cases) EXPECT_EQ(keys_of(c.arrivals), c.keys) << c.name;
}

TEST(CharWidth, ColumnsAsTheTerminalShowsThem) {
    use_utf8_locale();
    struct Case {
        char32_t c;
        int columns;
    } const cases[] = {
        {U'a', 1},       {U'~', 1},       {U'\u00e9', 1},  {U'\u4e2d', 2},          {U'\U0001F600', 2}, {U'\u3000', 2},
        {U'\uff21', 2},  {U'\u0301', 0},  {U'\u200d', 0},  {U'\ufe0f', 0},          {U'\x07', -1},      {U'\x7f', -1},
        {U'\u0085', -1}, {U'\u2028', -1}, {U'\u0378', -1}, {console::kNotUtf8, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(console::char_columns(c.c), c.columns) << std::hex << unsigned(c.c);
    // Where wcwidth knows nothing beyond ASCII, a character takes one column.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(console::char_columns(U'\u4e2d'), 1);
    EXPECT_EQ(console::char_columns(U'\u0301'), 1);
    EXPECT_EQ(console::char_columns(U'\x07'), -1);
    use_utf8_locale();
}

TEST(CharWidth, Utf8Decoding) {
    struct Case {
        const char* bytes;
        char32_t c;
        std::size_t length;
    } const cases[] = {
        {"a", U'a', 1},
        {"\xc3\xa9", U'\u00e9', 2},
        {"\xe4\xb8\xad", U'\u4e2d', 3},
        {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
        {"\xc3", console::kNotUtf8, 1},              // cut short
        {"\xc3(", console::kNotUtf8, 1},             // not a continuation
        {"\xc0\xaf", console::kNotUtf8, 1},          // overlong
        {"\xe0\x80\xaf", console::kNotUtf8, 1},      // overlong
        {"\xed\xa0\x80", console::kNotUtf8, 1},      // a surrogate
        {"\xf4\x90\x80\x80", console::kNotUtf8, 1},  // above U+10FFFF
        {"\x80", console::kNotUtf8, 1},
    };
    for (const Case& c : cases) {
        std::size_t length = 0;
        EXPECT_EQ(console::decode_utf8(c.bytes, length), c.c) << c.bytes;
        EXPECT_EQ(length, c.length) << c.bytes;
    }
}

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
};

Typed type_line(console::LineEditor& editor, const std::vector<Arrival>& arrivals) {
    KeyDecoder decoder;
    Transcript echo;
    editor.start();
    arrive(decoder, arrivals, [&](const console::Key& key) { return !editor.apply(key, echo); });
    return {std::string(editor.text()), echo.shown};
}

TEST(LineEditor, KeysAsTerminalsSendThem) {
    use_utf8_locale();
    struct Case {
        std::vector<Arrival> arrivals;
        const char* text;
        const char* echo;
    } const cases[] = {
        {{{0, "abc\r"}}, "abc", "abc|"},
        {{{0, "12\n"}}, "12", "12|"},  // LF ends a line too
        {{{0,
           "ab\x7f"
           "c\r"}},
         "ac",
         "ab<c|"},
        {{{0,
           "ab\x08\x13"
           "c\r"}},
         "c",
         "ab<<c|"},  // Ctrl-H and Ctrl-S delete too
        {{{0,
           "\x7f"
           "a\r"}},
         "a",
         "a|"},  // nothing to delete
        {{{0,
           "abc\x01"
           "x\r"}},
         "x",
         "abc<<<x|"},
        {{{0, "abc\x1b"}, {kEscapeAloneGapMs, "x\r"}}, "x", "abc<<<x|"},
        {{{0, "a\x1b\x1b"}, {kEscapeAloneGapMs, "b\r"}}, "b", "a<b|"},
        {{{0, "ab\x1b\r"}}, "", "ab<<|"},  // Escape then Enter at once: both count
        {{{0, "a\x1b[Ab\x1b[15~c\x1b[3~d\x1bOPe\x1b[[Af\x1bO2Pg\x1b\x1b[Ah\r"}}, "abcdefgh", "abcdefgh|"},
        {{{0, "a\x1b[1\rb"}}, "a", "a|"},  // a control byte cuts a sequence short
        {{{0,
           "a\x1b"
           "O\r"}},
         "a",
         "a|"},
        {{{0,
           "a\x02\x09\x03\x1a\x1c\x11"
           "b\r"}},
         "ab",
         "ab|"},
        {{{0, "\xc3\xa9t\xc3\xa9\x7f\x7f\r"}}, "\xc3\xa9", "\xc3\xa9t\xc3\xa9<<|"},
        {{{0,
           "a\xff\xc3(b\xed\xa0\x80"
           "c\r"}},
         "a(bc",
         "a(bc|"},
        {{{0, "\xe4\xb8\xad\xf0\x9f\x98\x80\x7f\r"}}, "\xe4\xb8\xad", "\xe4\xb8\xad\xf0\x9f\x98\x80<|"},
        // A combining mark goes with its character, also for Backspace.
        {{{0, "ae\xcc\x81\xcc\xa3\x7fx\r"}}, "ax", "ae\xcc\x81\xcc\xa3<x|"},
        {{{0,
           "\xcc\x81"
           "a\r"}},
         "a",
         "a|"},  // a mark with nothing to go on
        {{{0,
           "a\xe2\x80\xa8\xcd\xb8"
           "b\r"}},
         "ab",
         "ab|"},                                                      // characters not shown
        {{{0, "\xe2\x82"}, {kEscapeAloneGapMs, "\xac\r"}}, "", "|"},  // a character cut by a pause
        {{{0, "12"}}, "12", "12"},                                    // not ended yet
    };
    for (const Case& c : cases) {
        console::LineEditor editor;
        const Typed typed = type_line(editor, c.arrivals);
        EXPECT_EQ(typed.text, c.text) << c.arrivals[0].bytes;
        EXPECT_EQ(typed.echo, c.echo) << c.arrivals[0].bytes;
    }
}

TEST(LineEditor, CtrlFAndCtrlDBringBackThePreviousLine) {
    use_utf8_locale();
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
        {"e\xcc\x81"
         "fg",
         "x\x04\r", "xf"},  // a character with its mark counts one
        {"e\xcc\x81"
         "fg",
         "\x04\r", "e\xcc\x81"},
        {"", "\x06\r", ""},
    };
    for (const Case& c : cases) {
        console::LineEditor editor;
        type_line(editor, {{0, std::string(c.previous) + "\r"}});
        EXPECT_EQ(type_line(editor, {{0, c.keys}}).text, c.text) << c.keys;
    }
}

TEST(LineEditor, KeysBeyondTheCapacityAreIgnored) {
    use_utf8_locale();
    console::LineEditor editor;
    const Typed full = type_line(editor, {{0, std::string(130, 'x') + "\r"}});
    EXPECT_EQ(full.text, std::string(console::LineEditor::kCapacity, 'x'));
    EXPECT_EQ(full.echo, std::string(console::LineEditor::kCapacity, 'x') + "|");
    // A two-byte character does not go into the last free byte.
    const Typed almost = type_line(editor, {{0, std::string(126, 'y') + "\xc3\xa9z\r"}});
    EXPECT_EQ(almost.text, std::string(126, 'y') + "z");
    // Ctrl-F stops at the capacity too.
    const Typed back = type_line(editor, {{0, "ab\x06\r"}});
    EXPECT_EQ(back.text.size(), 127U);
}

struct Bytes final : console::ByteSink {
    std::string out;
    void put(std::string_view bytes) override { out += bytes; }
    std::string take() { return std::exchange(out, std::string()); }
};

const std::string kQuestion = " Choose the type of data (Default:Single=1, Double=2, Extended=3):";

TEST(ScreenWriter, TheCursorIsOnTheNextRowAsSoonAsThe80thColumnIsWritten) {
    use_utf8_locale();
    Bytes sink;
    console::ScreenWriter screen(sink);
    screen.text(std::string(80, '='));
    EXPECT_EQ(sink.take(), std::string(80, '=') + "\r\n");
    EXPECT_EQ(screen.column(), 0);
    // An answer ending at column 80, then Enter: an empty row.
    screen.text(kQuestion);
    screen.start_input();
    screen.text("00000000000002");
    screen.line_end();
    EXPECT_EQ(sink.take(), kQuestion + "00000000000002\r\n\r\n");
    // A UTF-8 character takes one column: x is the 81st.
    screen.text(std::string(79, 'a') + "\xc3\xa9x");
    EXPECT_EQ(sink.take(), std::string(79, 'a') + "\xc3\xa9\r\nx");
    EXPECT_EQ(screen.column(), 1);
    screen.delete_line();
    EXPECT_EQ(screen.column(), 0);
}

TEST(ScreenWriter, EraseAcrossTheWrapOnTheEightyColumnTerminal) {
    use_utf8_locale();
    Bytes sink;
    console::ScreenWriter screen(sink);
    screen.text(std::string(78, '='));
    screen.start_input();
    screen.text("a");
    screen.text("b");
    screen.text("c");
    EXPECT_EQ(sink.take(), std::string(78, '=') + "ab\r\nc");
    screen.erase_last_char();
    screen.erase_last_char();  // the last character of the row above
    EXPECT_EQ(sink.take(), "\x1b[1G \x1b[1G\x1b[A\x1b[80G \x1b[80G");
    EXPECT_EQ(screen.column(), 79);
    screen.text("d");
    EXPECT_EQ(sink.take(), "d\r\n");
    screen.erase_last_char();
    screen.erase_last_char();
    screen.erase_last_char();  // nothing of the question
    EXPECT_EQ(sink.take(), "\x1b[A\x1b[80G \x1b[80G\x1b[79G \x1b[79G");
    EXPECT_EQ(screen.column(), 78);
}

TEST(ScreenWriter, WideCharactersAndCombiningMarks) {
    use_utf8_locale();
    const std::string wide = "\xe4\xb8\xad";  // U+4E2D
    const std::string acute = "\xcc\x81";     // U+0301
    struct Case {
        const char* name;
        int terminal_columns;
        std::string before;  // written before the input
        std::vector<std::string> typed;
        int erases;
        std::string input_bytes;  // what the typed characters sent
        std::string erase_bytes;
        int column;
    } const cases[] = {
        {"a wide character", 80, "ab", {wide}, 1, wide, "\x1b[3G  \x1b[3G", 2},
        {"a wide character that does not fit in the row goes to the next",
         80,
         std::string(79, '.'),
         {wide},
         1,
         "\r\n" + wide,
         "\x1b[1G  \x1b[A\x1b[80G",
         79},
        {"a wide character filling the row",
         80,
         std::string(78, '.'),
         {wide},
         1,
         wide + "\r\n",
         "\x1b[A\x1b[79G  \x1b[79G",
         78},
        {"a mark", 80, "ab", {"e", acute}, 1, "e" + acute, "\x1b[3G \x1b[3G", 2},
        {"a mark on the character that filled the row",
         80,
         std::string(79, '.'),
         {"e", acute},
         1,
         "e\r\n\x1b[A\x1b[80Ge" + acute + "\r\n",
         "\x1b[A\x1b[80G \x1b[80G",
         79},
        {"the terminal's own wrap of a wide character",
         41,
         std::string(40, '.'),
         {wide},
         1,
         wide,
         "\x1b[1G  \x1b[A\x1b[41G",
         40},
    };
    for (const Case& c : cases) {
        Bytes sink;
        console::ScreenWriter screen(sink);
        screen.set_terminal_columns(c.terminal_columns);
        screen.text(c.before);
        screen.start_input();
        sink.take();
        for (const std::string& t : c.typed) screen.text(t);
        EXPECT_EQ(sink.take(), c.input_bytes) << c.name;
        for (int i = 0; i < c.erases; ++i) screen.erase_last_char();
        EXPECT_EQ(sink.take(), c.erase_bytes) << c.name;
        EXPECT_EQ(screen.column(), c.column) << c.name;
    }
}

// A mark typed after an erase that took back the first character of a
// terminal's row: its character is the last of the row above. The erase
// leaves the cursor where writing the line leaves it, waiting after that
// character at the terminal's last column (it writes the character again to
// get there), so the mark goes straight on it.
TEST(ScreenWriter, AMarkAfterAnEraseAtTheStartOfATerminalsRowGoesOnTheCharacterAbove) {
    use_utf8_locale();
    Bytes sink;
    console::ScreenWriter screen(sink);
    screen.set_terminal_columns(10);
    screen.text("abcdefghi");
    screen.start_input();
    screen.text("jx");  // j fills the terminal's row, x wraps to the next
    sink.take();
    screen.erase_last_char();
    EXPECT_EQ(sink.take(), "\x1b[1G \x1b[A\x1b[10Gj");
    screen.text("\xcc\x81");
    EXPECT_EQ(sink.take(), "\xcc\x81");
    EXPECT_EQ(screen.column(), 10);
    screen.text("y");  // and the next character goes where it belongs
    EXPECT_EQ(sink.take(), "y");
}

TEST(ScreenWriter, EraseFollowsTheWrapOfANarrowTerminal) {
    use_utf8_locale();
    Bytes sink;
    console::ScreenWriter screen(sink);
    screen.set_terminal_columns(70);
    screen.text(kQuestion);
    screen.start_input();
    screen.text("12345");  // the terminal wraps after the 4th, at its 70th column
    EXPECT_EQ(sink.take(), kQuestion + "12345");
    // At the start of the terminal's next row: the 4 before it is written
    // again, so that the cursor waits after it to wrap, as writing the
    // line leaves it.
    screen.erase_last_char();
    screen.erase_last_char();  // in its last column
    screen.erase_last_char();
    EXPECT_EQ(sink.take(), "\x1b[1G \x1b[A\x1b[70G4\x1b[70G \x1b[70G\x1b[69G \x1b[69G");
    screen.text("ab");
    screen.erase_last_char();
    EXPECT_EQ(sink.take(), "ab\x1b[70G \x1b[70G");
    // The 80th column of the screen is the 10th of the terminal's second row.
    screen.text("bcdefghijkl");
    EXPECT_EQ(sink.take(), "bcdefghijkl\r\n");
    // Narrower still: the line as the terminal reflows it, 30 + 30 + 20.
    screen.set_terminal_columns(30);
    screen.erase_last_char();
    EXPECT_EQ(sink.take(), "\x1b[A\x1b[20G \x1b[20G");
    screen.set_terminal_columns(132);
    screen.erase_last_char();
    EXPECT_EQ(sink.take(), "\x1b[79G \x1b[79G");
    EXPECT_EQ(screen.column(), 78);
}

// The line's 80th column at a 79-column terminal's second row: the 79
// columns before it fill the terminal's first row. After that character is
// erased, a wide character does not fit in the screen's row; the writer's
// line break before it must start the terminal's second row, not a third.
TEST(ScreenWriter, AWideCharacterAfterAnErasedEightiethColumnGoesToTheNextRowOnly) {
    use_utf8_locale();
    Bytes sink;
    console::ScreenWriter screen(sink);
    screen.set_terminal_columns(79);
    screen.text(kQuestion);
    screen.start_input();
    screen.text("1234567890123x");
    EXPECT_EQ(sink.take(), kQuestion + "1234567890123x\r\n");
    screen.erase_last_char();
    EXPECT_EQ(sink.take(), "\x1b[A\x1b[1G \x1b[A\x1b[79G3");
    screen.text("\xe4\xb8\xad");
    EXPECT_EQ(sink.take(), "\r\n\xe4\xb8\xad");
    EXPECT_EQ(screen.column(), 2);
    screen.erase_last_char();
    EXPECT_EQ(sink.take(), "\x1b[1G  \x1b[A\x1b[79G3");
    EXPECT_EQ(screen.column(), 79);
}

TEST(ScreenWriter, RedrawShowsTheQuestionOrPromptAndWhatWasTyped) {
    use_utf8_locale();
    Bytes sink;
    console::ScreenWriter screen(sink);
    screen.text(kQuestion);
    screen.start_input();
    screen.text("1234567890123456");  // beyond the 80th column
    sink.take();
    screen.redraw();
    EXPECT_EQ(sink.take(), "\r\x1b[K" + kQuestion + "12345678901234\r\n56");
    // The input can still be erased after the redraw, and only the input.
    for (int i = 0; i < 20; ++i) screen.erase_last_char();
    EXPECT_EQ(screen.column(), static_cast<int>(kQuestion.size()));
    sink.take();
    screen.line_end();
    // An empty line after the prompt's line end: the prompt with its line end.
    screen.text("Press any key to view the error message and exit...");
    screen.line_end();
    sink.take();
    screen.redraw();
    EXPECT_EQ(sink.take(), "\r\x1b[KPress any key to view the error message and exit...\r\n");
    screen.erase_last_char();
    EXPECT_EQ(sink.take(), "");
}

}  // namespace
