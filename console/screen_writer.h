// Text as an 80-column screen shows it, whatever the terminal's width: the
// writer keeps the cursor column and breaks the line itself before the 81st
// character. Pure: it turns text into terminal bytes for a ByteSink.
#pragma once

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

    // Any bytes. A character (ASCII or a whole UTF-8 sequence) takes one
    // column; the 81st of a row goes to the start of the next row, as a
    // terminal with deferred wrap does at column 80. CR and LF pass through
    // and start a new row; other control bytes pass through and take none.
    void text(std::string_view bytes);

    void line_end();         // CR LF
    void clear_screen();     // clear and home
    void delete_line();      // the row under the cursor goes, rows below move up
    void erase_last_char();  // blank the character before the cursor, moving back onto it

    int column() const { return column_; }

private:
    ByteSink& sink_;
    int column_ = 0;  // characters on the cursor's row before it; 80 means "wrap pending"
};

}  // namespace console
