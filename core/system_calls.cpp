#include "core/system_calls.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace core::sys {
namespace {

constexpr Calls system_calls() {
    return {
        [](const char* path, int flags) { return ::open(path, flags); },
        ::close,
        ::read,
        ::write,
        ::poll,
        ::tcgetattr,
        ::tcsetattr,
        ::_exit,
    };
}

}  // namespace

const Calls kSystemCalls = system_calls();
constinit Calls calls = system_calls();

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = calls.write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void end_process(int status) {
    calls.exit(status);
    _exit(status);  // a stand-in that returned
}

}  // namespace core::sys
