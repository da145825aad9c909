#include "console/screen_writer.h"

#include <cstdio>

namespace console {
namespace {

bool takes_a_column(unsigned char byte) {
    const bool continuation = byte >= 0x80 && byte < 0xC0;
    return byte >= 0x20 && byte != 0x7F && !continuation;
}

}  // namespace

void ScreenWriter::text(std::string_view bytes) {
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\r' || byte == '\n') {
            column_ = 0;
        } else if (takes_a_column(byte)) {
            if (column_ == kColumns) {
                sink_.put(bytes.substr(run_start, i - run_start));
                sink_.put("\r\n");
                run_start = i;
                column_ = 0;
            }
            ++column_;
        }
    }
    sink_.put(bytes.substr(run_start));
}

void ScreenWriter::line_end() {
    sink_.put("\r\n");
    column_ = 0;
}

void ScreenWriter::clear_screen() {
    sink_.put("\x1b[H\x1b[2J");
    column_ = 0;
}

void ScreenWriter::delete_line() {
    sink_.put("\r\x1b[M");
    column_ = 0;
}

void ScreenWriter::erase_last_char() {
    // Absolute column moves (CHA) rather than backspaces: a backspace from the
    // "wrap pending" state lands on different columns on different terminals.
    char move[16];
    if (column_ == 0) {
        // The character is the last of the row above.
        sink_.put("\x1b[A");
        column_ = kColumns;
    }
    const int n = std::snprintf(move, sizeof move, "\x1b[%dG", column_);
    const std::string_view to_char(move, static_cast<std::size_t>(n));
    sink_.put(to_char);
    sink_.put(" ");
    sink_.put(to_char);
    --column_;
}

}  // namespace console
