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
// wrapping ("deferred wrap"). The writer follows where the terminal's own
// wrap puts every character of the current line, so that it can take back
// the last character typed and draw the line again at any width. After a
// change of width the line is taken as the terminal reflows it: its rows,
// as the writer broke them, laid out again at the new width.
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
    int column() const { return at_.column; }

private:
    // Where the terminal's cursor is: rows counted from the current line's
    // first; `pending` when it waits at the last column to wrap.
    struct Cursor {
        int row = 0;
        int column = 0;
        bool pending = false;
    };
    // The cursor, and the column on the 80-column screen; `wrapped` when
    // the last character filled the 80th column and the row is broken.
    struct Place {
        int column = 0;
        Cursor cursor;
        bool wrapped = false;
    };
    // Where one character lands.
    struct Step {
        bool break_before = false;  // the writer breaks the row first (a wide character at column 80)
        bool break_after = false;   // the character filled the 80th column
        Cursor cell;                // its first cell on the terminal
    };

    // Room for the longest line the programs write: the question and a
    // full input line of multi-byte characters fit many times over.
    static constexpr std::size_t kLineMax = 512;

    Step advance(Place& place, int columns) const;
    Place layout_of(std::string_view line) const;
    std::size_t last_input_char() const;
    std::size_t last_char_start() const;
    void move_to(Cursor to);
    void move_before(std::size_t offset);
    void record(std::string_view bytes);
    void write_chars(std::string_view bytes);
    void start_line();
    bool forget_rows_before_input();
    void put(std::string_view bytes) { sink_.put(bytes); }

    ByteSink& sink_;
    int terminal_columns_ = kColumns;
    Place at_;
    char line_[kLineMax] = {};  // the current line as written, with the input
    std::size_t line_length_ = 0;
    std::size_t input_start_ = kLineMax;  // kLineMax: no input on this line
    char previous_[kLineMax] = {};
    std::size_t previous_length_ = 0;
};

}  // namespace console
