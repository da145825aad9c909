// The text console on the controlling terminal: an 80-column screen with
// wrap, and the keyboard, read by line with echo and editing or by key.
#pragma once

#include <cstddef>
#include <string_view>

namespace console {

// Bind the console to the controlling terminal; false when there is none.
bool open();
void close();

// Output; each returns false when the terminal did not take the bytes.
bool write(std::string_view text);
bool line_end();
bool clear_screen();
bool delete_line();

// One line typed with echo and editing, as the program sees it: its text
// followed by CR LF, in buffer (which must hold the line capacity + 2).
// False when the terminal can deliver no more input. The terminal stays in
// key mode afterwards, until wait_key or close.
bool read_line(char* buffer, std::size_t& length);
inline constexpr std::size_t kLineBufferSize = 129;

// Wait for one key, without echo, and leave key mode. Returns at once when
// there is no terminal or it can deliver no more input.
void wait_key();

}  // namespace console
