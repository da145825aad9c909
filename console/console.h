// The text console on the controlling terminal: an 80-column screen with
// wrap, and the keyboard, read by line with echo and editing or by key.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "console/line_editor.h"

namespace console {

// Bind the console to the controlling terminal; false when there is none.
bool open();
void close();

// Output; each returns false when the terminal did not take the bytes.
bool write(std::string_view text);
bool line_end();
bool clear_screen();
bool delete_line();

// Room for the longest line and its CR LF.
inline constexpr std::size_t kLineBufferSize = LineEditor::kCapacity + 2;

// One line typed with echo and editing, as the program sees it: its text
// followed by CR LF, in buffer; length is what it holds. False when the
// terminal can deliver no more input. The terminal stays in key mode
// afterwards, until wait_key or close.
bool read_line(std::span<char, kLineBufferSize> buffer, std::size_t& length);

// Wait for one key, without echo, and leave key mode. Returns at once when
// there is no terminal or it can deliver no more input.
void wait_key();

}  // namespace console
