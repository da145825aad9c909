// The system's own calls. Everything here is replaced as a whole by a test
// binary's stand-ins: keep in this file only the calls themselves.
#include "core/system_calls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace core::sys {

int open(const char* path, int flags) { return ::open(path, flags); }
int close(int fd) { return ::close(fd); }
ssize_t read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int poll(pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }
int tcgetattr(int fd, termios* settings) { return ::tcgetattr(fd, settings); }
int tcsetattr(int fd, int action, const termios* settings) { return ::tcsetattr(fd, action, settings); }
pid_t tcgetpgrp(int fd) { return ::tcgetpgrp(fd); }
bool isatty(int fd) { return ::isatty(fd) != 0; }
int terminal_columns(int fd) {
    winsize size{};
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}
int bytes_waiting(int fd) {
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : 0;
}
int pipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC | O_NONBLOCK); }
int duplicate_from(int fd, int lowest) { return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest); }
void exit(int status) { ::_exit(status); }

}  // namespace core::sys
