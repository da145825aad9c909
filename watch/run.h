// Running COMMAND under the preload and gathering what it reports; running
// the probe that loads one object alone.
#pragma once

#include <string>
#include <vector>

#include "watch/attribution.h"
#include "watch/records.h"

namespace watch {

struct RunSetup {
    std::vector<std::string> argv;
    std::string file;     // COMMAND's file, as the search of PATH found it
    std::string preload;  // the library's path, with $LIB; "" to run unwatched
    bool restore = false;
};

struct RunOutcome {
    bool started = false;  // false: the exec failed, with `exec_error`
    int exec_error = 0;
    bool setup_failed = false;  // limwatch's own: the folder or the socket, with `setup_error`
    std::string setup_error;
    int status = 0;  // COMMAND's exit status, or 128 + the signal that ended it
    long pid = 0;
    Watched watched;
};

RunOutcome run_watched(const RunSetup& setup);

// `probe` loads `object` in a fresh process with limwatch's own environment.
ProbeResult run_probe(const std::string& probe, const std::string& object);

// Parse the probe's output.
ProbeResult parse_probe_output(const std::string& output);

}  // namespace watch
