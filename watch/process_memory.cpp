/*
 * Reads and writes another process's memory through one descriptor on its /proc mem file, opened
 * by the constructor and closed by the destructor. A failed open leaves the descriptor negative,
 * and every later read or write then returns false. Both retry after an interrupting signal.
 */
#include "watch/process_memory.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "core/system_calls.h"

namespace watch {

ProcessMemory::ProcessMemory(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/mem";
    // Never one of the standard descriptors, which a forked child would see
    // in its place were limwatch's own closed.
    fd_ = above_standard(::open(path.c_str(), O_RDWR | O_CLOEXEC));
}

ProcessMemory::~ProcessMemory() {
    if (fd_ >= 0) ::close(fd_);
}

bool ProcessMemory::read(std::uint64_t address, void* into, std::size_t size) const {
    if (fd_ < 0) return false;
    ssize_t n = 0;
    do n = pread64(fd_, into, size, static_cast<off64_t>(address));
    while (n < 0 && errno == EINTR);
    // A transfer that meets an unmapped page can stop short; that counts as failure, though part
    // of the buffer may be filled by then.
    return n == static_cast<ssize_t>(size);
}

bool ProcessMemory::write(std::uint64_t address, const void* from, std::size_t size) const {
    if (fd_ < 0) return false;
    ssize_t n = 0;
    do n = pwrite64(fd_, from, size, static_cast<off64_t>(address));
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

int above_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    // The old descriptor is closed even when the duplicate fails, so the caller holds only what is
    // returned.
    const int high = core::sys::duplicate_from(fd, STDERR_FILENO + 1);
    ::close(fd);
    return high;
}

std::string read_proc_file(int pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // An error partway ends the loop like end of file, and the text read so far is returned.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace watch
