// The system calls of the terminal and of the ways out of a program, in one
// table. Production code calls through it; a test puts stand-ins in its place
// to make the calls fail as they can (EINTR, short writes, EIO, end of input,
// a hang-up) and watches what the code makes of it, in-process.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <termios.h>
#include <cstddef>

namespace core::sys {

struct Calls {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, std::size_t size);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);
    int (*tcgetattr)(int fd, termios* settings);
    int (*tcsetattr)(int fd, int action, const termios* settings);
    // Ends the process at once, flushing nothing. A test's stand-in may throw
    // instead; it must not return.
    void (*exit)(int status);
};

// The system's own calls.
extern const Calls kSystemCalls;
// The calls in use: kSystemCalls unless a test has put others in.
extern constinit Calls calls;

// Write all `size` bytes, going on after EINTR and short writes. False when
// the descriptor refused them (an error, or nothing taken).
bool write_all(int fd, const char* data, std::size_t size);

// End the process with `status` at once: open streams are not flushed.
[[noreturn]] void end_process(int status);

}  // namespace core::sys
