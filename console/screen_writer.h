// Text as the 80-column screen shows it, on a terminal of any width. Pure:
// it turns text into terminal bytes for a ByteSink.
//
// The screen: a row holds 80 columns, and as soon as a row's 80th column is
// written the cursor is at the start of the next row; the writer sends that
// line break itself. A wide character that would not fit in the row goes to
// the next one whole.
//
// The terminal: it may be narrower than 80 columns and then wraps each row
// by itself, and it waits at its last column for the next character before
// wrapping ("deferred wrap"). After a change of width the line is taken as
// the terminal reflows it: its rows, as the writer broke them, laid out
// again at the new width.
//
// Drawn from state, as a line-refresh editor draws. The writer keeps the
// current line as written (the question or prompt, and what was typed) and
// works out afresh from it where each of its characters goes: its layout
// on the screen and the terminal above. Of the terminal it assumes one
// thing only, which every call leaves true: the cursor is where writing the
// line from the start of its first row leaves it, waiting at the last
// column included. A change of the line is drawn from the first character
// that changed: the characters from there are written, the cells of those
// that went are blanked, and the cursor is put back at the line's end.
#pragma once

#include <cstddef>
#include <string_view>

namespace console {

// The width of the screen the programs write for.
inline constexpr int kColumns = 80;

class ByteSink {
public:
    virtual void put(std::string_view bytes) = 0;

protected:
    ~ByteSink() = default;
};

class ScreenWriter {
public:
    constexpr explicit ScreenWriter(ByteSink& sink) : sink_(sink) {}

    // Any bytes. A character (ASCII or a whole UTF-8 sequence) takes the
    // columns char_columns gives it. CR and LF pass through and start a new
    // line; other control bytes pass through and take none.
    void text(std::string_view bytes);

    void line_end();      // CR LF
    void clear_screen();  // clear and home
    void delete_line();   // the row under the cursor goes, rows below move up

    // What is written from here on in the current line is typed input, which
    // erase_last_char takes back character by character.
    void start_input();
    // Blank the last character of the input, with the combining marks on
    // it, and move back onto it.
    void erase_last_char();

    // Draw the current line again from the start of the cursor's row, as
    // after the terminal was used by someone else: the question or prompt
    // and what was typed so far. When the current line is still empty, the
    // line before it is drawn with its line end.
    void redraw();

    // The terminal's own width (at least 2; 0 for unknown, taken as 80).
    void set_terminal_columns(int columns);

    // Characters before the cursor on its row of the 80-column screen, 0 to 79.
    int column() const;

private:
    // A place on the terminal, rows counted from the current line's first;
    // `pending` when the cursor waits at the last column to wrap.
    struct Cursor {
        int row = 0;
        int column = 0;
        bool pending = false;
        bool operator==(const Cursor&) const = default;
    };
    // One character with a width and the zero-width bytes after it
    // (combining marks, controls), where the layout puts it.
    struct Glyph {
        std::size_t start = 0;  // its bytes in the line
        std::size_t end = 0;
        int columns = 0;
        Cursor cell;                // its first cell
        bool break_before = false;  // the writer breaks the row before it (a wide character at column 80)
        bool break_after = false;   // it filled the 80th column: the writer breaks the row after it
    };
    // Where writing the start of the line leaves the cursor.
    struct End {
        Cursor cursor;
        int column = 0;  // on the 80-column screen
    };

    // Room for the longest line the programs write: the question and a
    // full input line of multi-byte characters fit many times over.
    static constexpr std::size_t kLineMax = 512;
    // Bytes gathered before they go to the sink: one write for most calls.
    static constexpr std::size_t kOutMax = 256;

    template <class Each> End lay_out(std::size_t length, Each each) const;
    End end_of(std::size_t length) const;
    std::size_t last_input_char() const;
    void append(std::string_view bytes);
    void draw_from(std::size_t from);
    void take_back(std::size_t offset);
    void forget_rows_before_input();
    void start_line();
    void move_to(Cursor to);
    void put(std::string_view bytes);
    void flush();

    ByteSink& sink_;
    int terminal_columns_ = kColumns;
    Cursor cursor_;             // where writing line_ leaves the terminal's cursor
    char line_[kLineMax] = {};  // the current line as written, with the input
    std::size_t line_length_ = 0;
    std::size_t input_start_ = kLineMax;  // kLineMax: no input on this line
    char previous_[kLineMax] = {};
    std::size_t previous_length_ = 0;
    char out_[kOutMax] = {};
    std::size_t out_length_ = 0;
};

}  // namespace console
