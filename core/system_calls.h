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
// A pipe whose ends do not block and are closed on exec.
int pipe(int ends[2]);
// Ends the process at once, flushing nothing. A test's stand-in may throw
// instead; it must not return.
[[noreturn]] void exit(int status);

// Write all `size` bytes, going on after EINTR and short writes. False when
// the descriptor refused them (an error, or nothing taken).
bool write_all(int fd, const char* data, std::size_t size);

// End the process with `status` at once: open streams are not flushed.
[[noreturn]] void end_process(int status);

}  // namespace core::sys
