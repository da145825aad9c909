// The binaries the start-up benchmarks time, all in one page-cache state.
#pragma once

#include <string>

namespace startup_bench {

// A program that was just written starts faster than one the kernel read
// back from disk, so the benchmark times none of the built files: while this
// lives, it times copies of each of them, written the same way (read whole,
// written to a new file in a folder of its own under TMPDIR, synced to disk),
// so that every one has all its pages in the page cache as written. The
// folder is removed with it.
class Binaries {
public:
    Binaries();
    ~Binaries();
    Binaries(const Binaries&) = delete;
    Binaries& operator=(const Binaries&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // One line for the output: how the timed binaries were brought into
    // their state.
    std::string state() const;

private:
    std::string folder_;
    std::string error_;
};

}  // namespace startup_bench
