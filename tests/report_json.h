// limreport's JSON read as a script reads it: the program run with its
// standard output in a file, and that file read by python3's json module in
// a script that prints what the test compares, one item a line.
#pragma once

#include <string>
#include <vector>

#include "tests/harness.h"

namespace report_json {

inline constexpr const char* kPython = "/usr/bin/python3";

struct Flattened {
    int status = -1;    // limreport's exit status
    std::string error;  // its standard error, then python3's where the JSON did not read
    std::string lines;  // what the script printed; empty where the JSON did not read
};

// Runs `argv` (limreport --json and its options, after an emulator where one
// is given), then `script` with the JSON file as its argument.
inline Flattened run_flattened(const std::vector<std::string>& argv, const char* script) {
    const harness::TempDir dir;
    const std::string json = dir.path("report.json");
    const harness::Result r = harness::run(argv, {harness::Redirect::File, json});
    Flattened f{r.status, r.err, {}};
    const harness::Result flat = harness::run({kPython, "-c", script, json});
    if (flat.status != 0)
        f.error += "python3: " + flat.err;
    else
        f.lines = flat.out;
    return f;
}

}  // namespace report_json
