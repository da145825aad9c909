// The tracer's observer that keeps the record of changes: it hands each
// event to the record (watch/changes.h) and, when the record asks, names
// the stopped thread (watch/naming.h). The one place the two meet.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "watch/changes.h"
#include "watch/naming.h"
#include "watch/trace_events.h"

namespace watch {

class ChangeObserver final : public TraceObserver {
public:
    // restore: the tracer withholds writes (--restore); every write then
    // needs its frame, since one that loads what is in force may put back
    // a withheld change of its own function.
    explicit ChangeObserver(bool restore) : restore_(restore) {}

    void process_started(int pid, int parent, ProcessStart how, std::uint64_t time_ns) override;
    void exec(int pid, const std::vector<std::string>& argv, const std::string& file, ElfClass elf_class,
              std::uint64_t time_ns) override;
    void objects_mapped(int pid, const LoadEvent& load) override;
    void thread_started(int pid, int tid, int creator, std::uint64_t time_ns) override;
    void wrote(const StoppedThread& thread, const WriteEvent& write) override;
    void changed_unseen(const StoppedThread& thread, FloatState last_known, FloatState now, std::uint64_t since_ns,
                        std::uint64_t time_ns) override;
    void detached(int pid, Detach why, int other, std::uint64_t time_ns) override;
    void thread_exited(int pid, int tid, std::uint64_t time_ns) override;
    void process_exited(int pid, int status, std::uint64_t time_ns) override;

    // The record's summary, once the source lines of what it reports are
    // named in each process still known.
    Summary summary();

private:
    struct Process {
        std::vector<std::shared_ptr<const MappedObject>> objects;
        std::unique_ptr<ProcessNames> names;
    };
    Process& process(int pid);
    ProcessNames& names(int pid);
    // The frame (CFA) of a writer the thread is stopped at.
    std::optional<std::uint64_t> frame_of(const StoppedThread& thread, const Writer& writer, int pid);
    // Before its names go (an exec, the end): the source lines of `pid`'s
    // changes.
    void name_lines(int pid);

    bool restore_;
    Record record_;
    std::map<int, Process> processes_;
};

// The thread's own name (/proc/PID/task/TID/comm) where it differs from its
// process's, which a thread that never named itself has; else "".
std::string thread_name(int pid, int tid);

}  // namespace watch
