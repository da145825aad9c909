// What the tracer (watch/trace.h) tells the record of changes
// (watch/changes.h) as the watched program runs. The tracer owns ptrace and
// knows nothing of reports; the record knows nothing of ptrace. Every call
// is made while the thread it names is stopped, in limwatch's one tracing
// thread, in the order the events happened in that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "watch/code_map.h"
#include "watch/float_state.h"

namespace watch {

// A traced thread while it is stopped: what an unwinder and a namer need.
// Valid only during the call it is passed to.
class StoppedThread {
public:
    virtual int pid() const = 0;  // its process (thread group)
    virtual int tid() const = 0;
    virtual ElfClass elf_class() const = 0;
    virtual std::uint64_t instruction_pointer() const = 0;
    virtual std::uint64_t stack_pointer() const = 0;
    // A general register by its DWARF number in the thread's class (x86-64:
    // 0-15 and 16, the return address column, for rip; i386: 0-7 and 8 for
    // eip); false for one it does not have.
    virtual bool dwarf_register(int number, std::uint64_t& value) const = 0;
    // The process's memory; false where it is not mapped.
    virtual bool read_memory(std::uint64_t address, void* into, std::size_t size) const = 0;

protected:
    ~StoppedThread() = default;
};

// An object mapped into a traced process: the executable, the loader, each
// library.
struct MappedObject {
    std::string path;                     // the executable's path, or the loader's name for it (l_name)
    std::uint64_t bias = 0;               // added to the file's addresses
    std::shared_ptr<const CodeMap> code;  // null where its file could not be read
    std::uint64_t load = 0;               // the LoadEvent that brought it; 0 for the executable and the loader
};

// Objects the loader added, seen at its event breakpoint once they are
// mapped and before their init functions run. The first added is the one
// asked for (the dlopen's own object); the others are what it needs.
struct LoadEvent {
    std::uint64_t id = 0;  // from 1, in the order of the process's loads
    long name_space = 0;   // the link-map namespace (dlmopen)
    std::vector<std::shared_ptr<const MappedObject>> added;
    std::uint64_t time_ns = 0;
};

// How a traced process began.
enum class ProcessStart : std::uint8_t { Command, Fork, Vfork, Clone };

// Why the tracer stopped watching a process that goes on running.
enum class Detach : std::uint8_t {
    SetId,       // it was about to exec a set-user-ID or set-group-ID program limwatch may not trace with privilege
    OwnTracer,   // it was about to be traced by another process (a debugger, LeakSanitizer), named in `other`
    Untraced,    // it was about to make a thread that no tracer may follow (clone with CLONE_UNTRACED)
    OtherClass,  // it exec'd a program of a class this build cannot trace (a 64-bit one under the i386 build)
};

// A writer reached and done: the tracer has made its effect itself (or
// stepped it), so the thread is past it.
struct WriteEvent {
    std::shared_ptr<const MappedObject> object;  // the object that holds the writer
    const Writer* writer = nullptr;              // in object->code
    FloatState before;                           // the thread's state before the instruction
    FloatState after;                            // the state the instruction loaded
    bool blocked = false;                        // --restore: `before`'s control bits stayed in force
    std::uint64_t time_ns = 0;                   // since COMMAND started
};

class TraceObserver {
public:
    virtual void process_started(int pid, int parent, ProcessStart how, std::uint64_t time_ns) = 0;
    // Each exec, COMMAND's own first; argv as /proc/PID/cmdline gives it.
    virtual void exec(int pid, const std::vector<std::string>& argv, const std::string& file, ElfClass elf_class,
                      std::uint64_t time_ns) = 0;
    // Every object mapped at exec (the executable, the loader) and at each
    // load event. Before any of their code runs.
    virtual void objects_mapped(int pid, const LoadEvent& load) = 0;
    virtual void thread_started(int pid, int tid, int creator, std::uint64_t time_ns) = 0;
    // A writer that changed the control bits, or would have (blocked).
    // Under --restore, every writer reached, whatever it loaded: one that
    // loads what is in force may put back a change that was withheld (a
    // function's own set and put back, which is then no change at all).
    virtual void wrote(const StoppedThread& thread, const WriteEvent& write) = 0;
    // The safety net: at a stop the thread's state was not the last one the
    // tracer knew for it, so something wrote it unseen between the last
    // stop (at `since_ns`) and this one. A correct code map makes this never
    // happen; it is reported, never dropped.
    virtual void changed_unseen(const StoppedThread& thread, FloatState last_known, FloatState now,
                                std::uint64_t since_ns, std::uint64_t time_ns) = 0;
    virtual void detached(int pid, Detach why, int other, std::uint64_t time_ns) = 0;
    virtual void thread_exited(int pid, int tid, std::uint64_t time_ns) = 0;
    // status: as waitpid gives it.
    virtual void process_exited(int pid, int status, std::uint64_t time_ns) = 0;

protected:
    ~TraceObserver() = default;
};

}  // namespace watch
