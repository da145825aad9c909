// The programs' whole runs against their floors, all in one run,
// interleaved, every binary a copy in one folder in the page-cache state of
// an installed program.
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

// The programs and their floors, copied, evicted from the page cache and
// read back while this lives (see whole_runs.cpp); and what the floors are
// given to write, taken from the programs' untimed runs.
class Binaries {
public:
    Binaries();
    ~Binaries();
    Binaries(const Binaries&) = delete;
    Binaries& operator=(const Binaries&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // How the timed binaries were brought into their state, as measured.
    const std::string& state() const { return state_; }
    // limpick's output up to its question; limreport's JSON report.
    const std::string& opening() const { return opening_; }
    const std::string& report() const { return report_; }

private:
    std::string read_back();

    std::string folder_;
    std::string error_;
    std::string state_;
    std::string opening_;
    std::string report_;
};

// `rounds` rounds, each starting every program and every floor once, in a
// new random order every round; the medians and their ratios.
std::vector<RunPair> measure_whole_runs(const Binaries& binaries, int rounds);

}  // namespace bench
