// The programs' whole runs against their floors, all in one run,
// interleaved, every binary a fresh copy in one folder.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct RunPair {
    std::string label;
    double program_us = 0;  // median
    double floor_us = 0;    // median
    double limit = 0;
    bool measured = false;  // false if a run of either failed
    double ratio() const { return floor_us > 0 ? program_us / floor_us : 0; }
    bool held() const { return measured && ratio() <= limit; }
};

// The programs and their floors, copied while this lives (see whole_runs.cpp).
class Binaries {
public:
    Binaries();
    ~Binaries();
    Binaries(const Binaries&) = delete;
    Binaries& operator=(const Binaries&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // How the timed binaries were brought into their state, for the output.
    std::string state() const;

private:
    std::string folder_;
    std::string error_;
};

// `rounds` rounds, each starting every program and every floor once, in a
// new random order every round; the medians and their ratios.
std::vector<RunPair> measure_whole_runs(const Binaries& binaries, int rounds);

}  // namespace bench
