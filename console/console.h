// The text console on the controlling terminal: an 80-column screen with
// wrap, and the keyboard, read by line with echo and editing or by key.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "console/line_editor.h"

namespace console {

// Bind the console to the controlling terminal; false when there is none.
// Character widths follow the user's locale (LC_CTYPE) from the first line
// read on; before it the programs write only ASCII.
//
// Signals. The console takes every signal whose default action ends the
// process (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSYS, SIGSTKFLT,
// SIGPIPE, the real-time signals, and SIGSEGV, SIGBUS, SIGILL, SIGTRAP,
// SIGABRT, SIGFPE): its handler puts the terminal's settings back as found
// and then ends the process by that same signal, so the shell sees 128 + n.
// Ctrl-Z (SIGTSTP) stops the program with the settings as found; on SIGCONT
// key mode comes back and a waiting read draws its row again. open() takes
// SIGFPE and SIGWINCH; the others are taken at the first switch to key mode,
// before the terminal's settings change. A signal ignored when it is taken
// stays ignored. The handlers are plain handlers (no SA_SIGINFO).
//
// SIGFPE and the float unit's fault delivery: call open() once, BEFORE the
// fault delivery is installed, and never install SIGFPE here after it. The
// fault delivery then takes SIGFPE over and passes every SIGFPE that is not
// an x87 fault on to the handler it found, this one, by calling it directly
// as handler(SIGFPE) from inside its own SIGFPE handler. That works: with
// SIGFPE blocked there, the handler puts the settings back, sets SIG_DFL,
// raises SIGFPE and unblocks it, and the process ends by SIGFPE (status 136)
// right there; for a real integer division it ends the same way. close()
// leaves SIGFPE alone once the fault delivery holds it.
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
// terminal can deliver no more input. The terminal stays in key mode
// afterwards, until wait_key or close.
bool read_line(std::span<char, kLineBufferSize> buffer, std::size_t& length);

// Wait for one key, without echo, and leave key mode: the whole key, so
// that nothing of it is left for the shell. Returns at once when there is
// no terminal or it can deliver no more input.
void wait_key();

}  // namespace console
