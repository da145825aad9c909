// The one entry of the tracer: run COMMAND under ptrace, follow every
// process and thread it makes, and tell the observer of every write of the
// float control state, while each thread is stopped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "watch/trace_events.h"

namespace watch {

struct TraceRequest {
    std::string file;               // COMMAND's file, as the search of PATH found it
    std::vector<std::string> argv;  // COMMAND and its arguments
    bool restore = false;           // writes of the control bits do not take effect
};

struct TraceOutcome {
    enum class End : std::uint8_t {
        Ran,          // COMMAND ran; `status` is its end, as waitpid gives it
        CannotTrace,  // the kernel refused to trace it (`error`); COMMAND never ran
        ExecFailed,   // COMMAND's exec failed with `exec_error` (ENOENT: 127; else 126)
        Failed,       // limwatch's own failure before COMMAND ran (`error`)
    };
    End end = End::Failed;
    int status = 0;
    int exec_error = 0;
    std::string error;
    int pid = 0;              // COMMAND's process
    std::uint64_t stops = 0;  // the traced threads' stops the tracer answered
};

// Runs in the calling thread, which must be limwatch's only one, until
// COMMAND's first process has ended.
TraceOutcome run_traced(const TraceRequest& request, TraceObserver& observer);

}  // namespace watch
