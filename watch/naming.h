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

// libdwfl's handles, as its header declares them.
struct Dwfl;
struct Dwfl_Module;

namespace watch {

class ProcessNames;

// A stopped thread's call chain as it was unwound, named when asked:
// unwinding reads the stack and must be done while the thread is stopped,
// but naming each frame (a search of its object's symbols) can wait until
// a report needs it, and most chains a run takes never are (a function's
// own set and put back shows only its innermost frame). Valid for as long
// as the objects it names are: its ProcessNames names it whole before any
// of them goes, and before it goes itself.
class PendingChain {
public:
    // The chain, named: whole, or only its innermost frame.
    CallChain chain(bool whole);

private:
    friend class ProcessNames;
    struct Raw {
        std::uint64_t at = 0;           // the instruction, or for a caller its call
        Dwfl_Module* module = nullptr;  // that holds it, when it was unwound
        std::uint64_t known_start = 0;  // the function's start, where the caller knows it
    };
    void name(std::size_t frames);

    ProcessNames* names_ = nullptr;  // null once it cannot name more
    std::vector<Raw> raw_;
    std::vector<std::shared_ptr<const MappedObject>> objects_;
    CallChain named_;  // named_.frames: the first of raw_, named
};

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
    // The same, unwound now and named when asked.
    std::shared_ptr<PendingChain> unwind(const StoppedThread& thread,
                                         const std::vector<std::shared_ptr<const MappedObject>>& objects,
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
    static Frame frame_at(Dwfl_Module* module, std::uint64_t at, std::uint64_t known_start,
                          const std::vector<std::shared_ptr<const MappedObject>>& objects);
    std::optional<Rule> cfa_rule(std::uint64_t pc);
    // Every chain still to be named, named whole: its objects are to go.
    void name_pending();

    int pid_;
    Dwfl* dwfl_ = nullptr;
    bool stale_ = true;
    bool attached_ = false;
    const StoppedThread* current_ = nullptr;  // during a call, for the unwinder's callbacks
    std::map<std::uint64_t, std::optional<Rule>> rules_;
    std::vector<std::weak_ptr<PendingChain>> pending_;

    friend struct NamesCallbacks;
    friend class PendingChain;
};

}  // namespace watch
