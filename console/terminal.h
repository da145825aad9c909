// The controlling terminal: the one place that knows about /dev/tty and
// termios, and what a signal must do to leave the terminal as it was found.
#pragma once

#include <cstddef>
#include <span>

namespace console {

// Open the controlling terminal (once). False, with errno set, when it
// cannot (ENXIO: the process has none).
// It takes no signal: it registers with the signal owner (core/signals.h)
// what a continue and a resize must do, and at the first enter_key_mode what
// an end and a stop must do to the terminal.
bool open_terminal();
bool have_terminal();

// Write every byte; false when the terminal refused them (hung up, closed).
bool write_terminal(const char* data, std::size_t size);

enum class ReadStatus {
    Bytes,
    Timeout,
    Gone,    // the terminal can deliver no more input (hung up or closed)
    Signal,  // a signal came that may want a redraw or a new width: see below
};

// Keyboard input, in one read: what the terminal has, as much as `buffer`
// holds; `length` says how many bytes. While no more than the few bytes of
// a key or two are waiting (no paste), one byte, as a key needs them, so
// that what follows a key stays in the terminal (for the shell, after the
// last key wait). Waits for input at most timeout_ms; timeout_ms < 0 waits
// for ever.
ReadStatus read_terminal(std::span<unsigned char> buffer, std::size_t& length, int timeout_ms);

// Key mode, for reading the keyboard: no echo, no line buffering, no flow
// control (Ctrl-S and Ctrl-Q reach the program); Ctrl-C, Ctrl-Z and
// Ctrl-Backslash keep their signals. Switching keeps keys typed ahead.
void enter_key_mode();
void leave_key_mode();

// The program is waiting for keys with its dialogue on the screen: if it is
// stopped and goes on meanwhile, the dialogue is to be drawn again.
void set_waiting_for_keys(bool waiting);
// True once after the program went on from a stop while waiting for keys.
bool take_redraw();
// True once after the terminal's size changed.
bool take_resize();
// The terminal's width in columns; 0 when it does not say.
int terminal_columns();

// Put the terminal back as found and close it.
void close_terminal();

}  // namespace console
