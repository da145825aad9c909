// The system calls of the terminal and of the ways out of a program. The
// programs link core/system_calls.cpp, whose functions call the system
// directly; a test binary that wants the calls to fail as they can (EINTR,
// short writes, EIO, end of input, a hang-up) defines the same functions
// itself, and the linker then takes its stand-ins instead of that file.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <termios.h>
#include <cstddef>
#include <string_view>

namespace core::sys {

int open(const char* path, int flags);
int close(int fd);
ssize_t read(int fd, void* buffer, std::size_t size);
ssize_t write(int fd, const void* data, std::size_t size);
int poll(pollfd* fds, nfds_t count, int timeout_ms);
int tcgetattr(int fd, termios* settings);
int tcsetattr(int fd, int action, const termios* settings);
pid_t tcgetpgrp(int fd);
bool isatty(int fd);
// The terminal's width in columns; 0 when it does not say.
int terminal_columns(int fd);
// The bytes of input waiting to be read (FIONREAD); 0 when it does not say.
int bytes_waiting(int fd);
// A pipe whose ends do not block and are closed on exec.
int pipe(int ends[2]);
// A duplicate of fd, closed on exec, numbered `lowest` or above.
int duplicate_from(int fd, int lowest);
// Ends the process at once, flushing nothing. A test's stand-in may throw
// instead; it must not return.
[[noreturn]] void exit(int status);

// Write all `size` bytes, going on after EINTR and short writes. False when
// the descriptor refused them (an error, or nothing taken).
bool write_all(int fd, const char* data, std::size_t size);

// End the process with `status` at once: open streams are not flushed.
[[noreturn]] void end_process(int status);

// The line end for text written to fd: CR LF for a terminal, whose output
// processing may be off while a program reads keys, LF for a file or pipe.
std::string_view line_end_for(int fd);

// The status of a program whose output a stream did not take.
inline constexpr int kLostOutputStatus = 1;

// "<program>: <stream>: <error's text>" on the standard error, for a stream
// that refused the program's output with `error`.
void report_stream_error(const char* stream, int error);

}  // namespace core::sys
