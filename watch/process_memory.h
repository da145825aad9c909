// The memory of one traced address space, through /proc/PID/mem: reads of
// any size in one system call, and writes into read-only code (a
// breakpoint) as a tracer may make them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace watch {

class ProcessMemory {
public:
    // Of process `pid` as it is now: after an exec, open it again.
    explicit ProcessMemory(int pid);
    ~ProcessMemory();
    ProcessMemory(const ProcessMemory&) = delete;
    ProcessMemory& operator=(const ProcessMemory&) = delete;

    bool read(std::uint64_t address, void* into, std::size_t size) const;
    bool write(std::uint64_t address, const void* from, std::size_t size) const;

private:
    int fd_ = -1;
};

// A descriptor of limwatch's own: closed on exec and never 0, 1 or 2, which
// a traced program has as its own even when limwatch's are closed. `fd`
// itself where it is above them already; -1 where it cannot be moved.
int above_standard(int fd);

// A file of /proc/PID, whole; "" where it cannot be read.
std::string read_proc_file(int pid, const char* name);

}  // namespace watch
