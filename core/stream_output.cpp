// Writing to a descriptor whole, and what a program says and does when a
// stream did not take its output.
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/system_calls.h"

namespace core::sys {

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void end_process(int status) { exit(status); }

std::string_view line_end_for(int fd) { return isatty(fd) ? "\r\n" : "\n"; }

void report_stream_error(const char* stream, int error) {
    char line[160];
    const int n =
        std::snprintf(line, sizeof line, "%s: %s: %s\n", program_invocation_short_name, stream, std::strerror(error));
    if (n > 0) (void)write_all(STDERR_FILENO, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

}  // namespace core::sys
