// A TraceObserver for the tracer's own tests: each event as one line of
// text, written at once to a descriptor, so that a test reads what the
// tracer saw in the order it saw it (the driver's --events=FILE).
#pragma once

#include <string>

#include "watch/trace_events.h"

namespace tests {

// Lines, one an event ("wrote PID TID OBJECT+OFFSET KIND X87/MXCSR -> X87/MXCSR [blocked]", ...).
class RecordingObserver final : public watch::TraceObserver {
public:
    explicit RecordingObserver(int fd) : fd_(fd) {}

    void process_started(int pid, int parent, watch::ProcessStart how, std::uint64_t time_ns) override;
    void exec(int pid, const std::vector<std::string>& argv, const std::string& file, watch::ElfClass elf_class,
              std::uint64_t time_ns) override;
    void objects_mapped(int pid, const watch::LoadEvent& load) override;
    void thread_started(int pid, int tid, int creator, std::uint64_t time_ns) override;
    void wrote(const watch::StoppedThread& thread, const watch::WriteEvent& write) override;
    void changed_unseen(const watch::StoppedThread& thread, watch::FloatState last_known, watch::FloatState now,
                        std::uint64_t since_ns, std::uint64_t time_ns) override;
    void detached(int pid, watch::Detach why, int other, std::uint64_t time_ns) override;
    void thread_exited(int pid, int tid, std::uint64_t time_ns) override;
    void process_exited(int pid, int status, std::uint64_t time_ns) override;

private:
    void line(const std::string& text) const;
    int fd_;
};

}  // namespace tests
