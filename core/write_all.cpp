/*
 * Sends a whole buffer through repeated writes, and ends the process on request.
 */
#include <cerrno>

#include "core/system_calls.h"

namespace core::sys {

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // Zero fails too, as retrying it could spin forever.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Resolves to core::sys::exit, not the C library's exit.
void end_process(int status) { exit(status); }

}  // namespace core::sys
