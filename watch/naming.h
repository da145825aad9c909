// Names what a stopped thread of a traced process is running, with
// elfutils' libdwfl: each object from the process's maps, each function
// from its symbols (or its start from the CFI, where a stripped library
// names none), the source line where debug information is found (beside
// the object by .gnu_debuglink, or under /usr/lib/debug by build-id), and
// the call chain by unwinding the thread's stack from its CFI, with the
// thread's registers and memory read through StoppedThread: for a 64-bit
// and a 32-bit process alike. Asked only when a change needs a name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "watch/call_chain.h"
#include "watch/trace_events.h"

// libdwfl's handle, as its header declares it.
struct Dwfl;

namespace watch {

class ProcessNames {
public:
    explicit ProcessNames(int pid);
    ~ProcessNames();
    ProcessNames(const ProcessNames&) = delete;
    ProcessNames& operator=(const ProcessNames&) = delete;

    // Objects were mapped or unmapped: the maps are read again before the
    // next name.
    void objects_changed() { stale_ = true; }

    // What frames[0] names where that is not the instruction pointer: a
    // writer the thread is already past, with its function's start.
    struct Innermost {
        std::uint64_t address = 0;         // in the process
        std::uint64_t function_start = 0;  // in the object file
    };

    // The stopped thread's call chain, from its instruction out. `objects`
    // are the process's mapped objects, for their init functions and loads.
    CallChain call_chain(const StoppedThread& thread, const std::vector<std::shared_ptr<const MappedObject>>& objects,
                         std::optional<Innermost> innermost = std::nullopt);

    // The source file and line of a frame this object named, where debug
    // information has them: asked apart from the chain, since reading a
    // library's debug information (decompressing it) costs more than the
    // rest of the naming, and only the frames a report shows need it. The
    // objects as they were last read: it serves after the process ended.
    void add_source_line(Frame& frame);

    // The canonical frame address (CFA) of the function the thread is in:
    // the stack pointer before the call that entered it, which tells one
    // invocation's frame from another's. From the CFI's rule at the
    // instruction, kept for each address; nullopt where the CFI has none.
    std::optional<std::uint64_t> frame_address(const StoppedThread& thread);

private:
    struct Rule {
        int reg = 0;
        std::int64_t offset = 0;
    };
    bool ready();
    Frame frame_at(std::uint64_t pc, bool call_site, std::uint64_t known_start,
                   const std::vector<std::shared_ptr<const MappedObject>>& objects);
    std::optional<Rule> cfa_rule(std::uint64_t pc);

    int pid_;
    Dwfl* dwfl_ = nullptr;
    bool stale_ = true;
    bool attached_ = false;
    const StoppedThread* current_ = nullptr;  // during a call, for the unwinder's callbacks
    std::map<std::uint64_t, std::optional<Rule>> rules_;

    friend struct NamesCallbacks;
};

}  // namespace watch
