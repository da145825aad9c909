// The text console on the controlling terminal: an 80-column screen with
// wrap, and the keyboard, read by line with echo and editing or by key.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "console/line_editor.h"

namespace console {

// Bind the console to the controlling terminal; false, with errno set, when
// it cannot (ENXIO: there is none).
// Character widths follow the user's locale (LC_CTYPE) from the first line
// read on; before it the programs write only ASCII.
//
// Signals: the console takes none. It registers with the signal owner
// (core/signals.h), for the width at open and for key mode at its first
// switch to it: every signal that ends the process puts the terminal's
// settings back as found first; Ctrl-Z stops the program with the settings
// as found, and on SIGCONT key mode comes back and a waiting read draws its
// row again at the terminal's width. Opening, closing and opening again
// change no signal's disposition.
bool open();
void close();

// Output; each returns false when the terminal did not take the bytes.
bool write(std::string_view text);
bool line_end();
// Without a controlling terminal, the screen is cleared through the
// standard output when that is a terminal.
bool clear_screen();
bool delete_line();

// Room for the longest line and its CR LF.
inline constexpr std::size_t kLineBufferSize = LineEditor::kCapacity + 2;

// One line typed with echo and editing, as the program sees it: its text
// followed by CR LF, in buffer; length is what it holds. False when the
// terminal can deliver no more input or refused the echo. The terminal stays in key mode
// afterwards, until wait_key or close.
bool read_line(std::span<char, kLineBufferSize> buffer, std::size_t& length);

// Wait for one key, without echo, and leave key mode: the whole key, so
// that nothing of it is left for the shell. Returns at once when there is
// no terminal or it can deliver no more input.
void wait_key();

}  // namespace console
