// The controlling terminal: the one place that knows about /dev/tty, termios
// and the signals that must leave the terminal as it was found.
#pragma once

#include <cstddef>

namespace console {

// Open the controlling terminal (once). False when the process has none.
bool open_terminal();
bool have_terminal();

// Write every byte; false when the terminal refused them (hung up, closed).
bool write_terminal(const char* data, std::size_t size);

enum class ReadStatus { Byte, Timeout, Gone };

// One byte of keyboard input. timeout_ms < 0 waits for ever. Gone: the
// terminal can deliver no more input (hung up or closed).
ReadStatus read_terminal_byte(unsigned char& byte, int timeout_ms);

// Key mode, for reading the keyboard: no echo, no line buffering, no flow
// control (Ctrl-S and Ctrl-Q reach the program); Ctrl-C, Ctrl-Z and Ctrl-Backslash
// keep their signals. Switching keeps keys typed ahead.
void enter_key_mode();
void leave_key_mode();

// Put the terminal back as found and close it; also gives the signals back.
void close_terminal();

}  // namespace console
