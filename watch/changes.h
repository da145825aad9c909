// The record of changes: from what the tracer saw (watch/trace_events.h),
// which writes changed the float control state of a thread and lasted,
// which a function set and put back itself, and what was watched. Pure
// apart from the naming it is handed, so that tables of event sequences
// test it.
//
// A write is a change of its thread's state when its control bits differ
// from those in force. A later write that brings every part it changes (the
// x87 control word, MXCSR's control bits) back to what it was before the
// earliest change of that part still in force puts those changes back. When
// the write that puts a change back is in the same function and the same
// stack frame (its CFA) as the write that made it, the function set and put
// back the state itself, as CPython's float conversions and libm's rounding
// helpers do: that is no change of the program's state, only counted.
// Everything else is a change: grouped by thread, writer and effect, each
// group one entry with a count.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "watch/call_chain.h"
#include "watch/code_map.h"
#include "watch/context.h"
#include "watch/float_state.h"
#include "watch/trace_events.h"

namespace watch {

// A writer in one object file.
struct WriterSite {
    std::string object;          // the object's path
    std::uint64_t address = 0;   // of the instruction, in the object file
    std::uint64_t function = 0;  // the start of its function, in the object file
    WriterKind kind = WriterKind::Ldmxcsr;
    bool fast_math_start = false;  // the code map's: its function does nothing but MXCSR |= FTZ|DAZ
};

struct Write {
    int pid = 0;
    int tid = 0;
    WriterSite writer;
    std::optional<std::uint64_t> frame;  // the writer's stack frame (its CFA), where the CFI gives it
    FloatState before{};                 // in force before the instruction
    FloatState after{};                  // what it loaded
    bool blocked = false;                // --restore: `before` stayed in force
    std::uint64_t time_ns = 0;
};

// What naming a write's thread gives, asked while the thread is stopped:
// its own name, and its call chain as it was then, named when the record
// asks: whole for a change it reports, only the innermost frame for what a
// function set and put back itself, which shows no more. Naming a frame
// searches its object's symbols; most chains a run takes are never shown.
using ChainNamer = std::function<CallChain(bool whole)>;
struct Naming {
    ChainNamer chain;
    std::string thread_name;  // where the thread has one of its own
};
using Namer = std::function<Naming()>;

struct ExecRecord {
    std::vector<std::string> argv;
    std::string file;
    ElfClass elf_class = ElfClass::Elf64;
    std::uint64_t time_ns = 0;
};

struct ProcessRecord {
    int pid = 0;
    int parent = 0;
    ProcessStart how = ProcessStart::Command;
    std::vector<ExecRecord> execs;
    // A process that has not exec'd runs its parent's program.
    std::vector<std::string> parent_argv;
    std::optional<int> status;  // as waitpid gives it, once it ended
    std::optional<Detach> detached;
    int detached_for = 0;  // OwnTracer: the process that traces it instead
};

// Where a change was put back.
struct PutBack {
    bool unseen = false;         // by a write the safety net found, not by a writer
    Frame by;                    // the writer that put it back (its frame)
    std::uint64_t after_ns = 0;  // from the change to the put-back
    std::uint64_t count = 0;     // how many of the entry's changes were put back
};

struct Change {
    int pid = 0;
    int exec = -1;  // the process's exec in force, into ProcessRecord::execs; -1 before its first
    int tid = 0;
    std::string thread_name;
    // The safety net saw the state differ at a stop after `since_ns`: some
    // write between the two went unseen. No writer, only where it was found.
    bool unseen = false;
    std::uint64_t since_ns = 0;
    WriterKind kind = WriterKind::Ldmxcsr;
    // The compiler's fast-math start-up code: such a writer in an init
    // function, or in a helper of the same object its init function calls.
    bool fast_math_start = false;
    CallChain chain;  // of the first write of the entry
    Context context;
    FloatState before{};
    FloatState after{};
    bool blocked = false;
    std::uint64_t count = 0;
    std::uint64_t time_ns = 0;  // of the first
    std::optional<PutBack> put_back;
};

// A function that set the state and put it back itself.
struct SetAndPutBack {
    Frame function;  // frames[0] of its first write: object, function, function_start
    std::uint64_t count = 0;
};

struct Summary {
    std::vector<ProcessRecord> processes;  // in the order they started
    std::vector<Change> changes;           // in the order of their first write
    std::vector<SetAndPutBack> set_and_put_back;
    std::uint64_t threads = 0;  // every thread watched, each process's first included
    std::uint64_t objects = 0;  // distinct object files mapped
};

class Record {
public:
    void process_started(int pid, int parent, ProcessStart how, std::uint64_t time_ns);
    void exec(int pid, const std::vector<std::string>& argv, const std::string& file, ElfClass elf_class,
              std::uint64_t time_ns);
    // The paths of the objects a load event (id from 1; 0 for those exec
    // mapped) added, the first being the one asked for.
    void objects_mapped(int pid, std::uint64_t load, const std::vector<std::string>& paths);
    void thread_started(int pid, int tid, int creator, std::uint64_t time_ns);
    // Every writer reached, whatever it did (under --restore a write that
    // loads what is in force can still put back a withheld change). `name`
    // is called at most once, before this returns, where the write is the
    // first of its entry: once per thread, writer and effect.
    void wrote(const Write& write, const Namer& name);
    void changed_unseen(int pid, int tid, FloatState last_known, FloatState now, std::uint64_t since_ns,
                        std::uint64_t time_ns, const Namer& name);
    void detached(int pid, Detach why, int other);
    void thread_exited(int pid, int tid);
    void process_exited(int pid, int status);

    // Fills in what naming left for later in `pid`'s changes and where they
    // were put back: the call chains of those a report shows, and their
    // frames' source lines, never those of what a function set and put back
    // itself; of those, once the process has ended, the innermost frame.
    void name_lines(int pid, const std::function<void(Frame&)>& fill);

    Summary summary() const;

private:
    // An entry's identity: its thread, its writer (none for the safety
    // net's), the effect and whether it was withheld.
    using EntryKey = std::tuple<int, int, std::string, std::uint64_t, bool, std::uint32_t, std::uint32_t, bool>;
    struct Entry {
        Change first;        // count, time and put_back filled in by summary()
        std::string object;  // the writer's, where it has one
        std::uint64_t function = 0;
        bool lines_named = false;
        // Until the chain is named: its namer, and what its context is read
        // with (the process's loads then, the writer's fast-math flag).
        ChainNamer chain;
        Loads loads;
        bool fast_math_writer = false;
    };
    // The entry's change with its chain named (whole, or the innermost
    // frame only), its context and fast-math flag read from it.
    static void name_chain(const Entry& entry, Change& c, bool whole);
    struct Occurrence {
        std::size_t entry = 0;
        std::uint64_t time_ns = 0;
        bool set_and_put_back = false;
        std::optional<PutBack> put_back;  // count unused
    };
    struct OpenChange {
        std::size_t occurrence = 0;
        unsigned parts = 0;  // the parts still changed: kX87, kMxcsr
        FloatState before{};
        bool unseen = false;
        std::string object;
        std::uint64_t function = 0;
        std::optional<std::uint64_t> frame;
    };
    struct Thread {
        bool known = false;     // its state has been seen or inherited
        FloatState state{};     // in force
        FloatState intended{};  // as it would be without --restore's withholding
        std::vector<OpenChange> open;
    };
    struct Process {
        ProcessRecord record;
        Loads loads;
        std::map<int, Thread> threads;
    };
    // A write's effect on a thread, with its name where it was asked for.
    struct Effect {
        int pid = 0;
        int tid = 0;
        FloatState before{};
        FloatState after{};
        unsigned parts = 0;
        bool unseen = false;
        bool blocked = false;
        std::string object;
        std::uint64_t function = 0;
        std::optional<std::uint64_t> frame;
        std::uint64_t time_ns = 0;
    };
    void take(Thread& thread, const Effect& effect, const std::function<Entry()>& first_of_entry, const EntryKey& key,
              const std::function<Frame()>& put_back_frame);
    Process& process(int pid);
    static Thread started_from(const Thread& creator);

    std::vector<int> order_;  // pids in the order they started
    std::map<int, Process> processes_;
    std::map<EntryKey, std::size_t> entry_of_;
    std::vector<Entry> entries_;
    std::vector<Occurrence> occurrences_;
    // The frame of each put-back writer, named once: by thread, writer and effect.
    std::map<EntryKey, Frame> put_back_frames_;
    std::set<std::string> objects_;  // distinct object files mapped
    std::uint64_t threads_ = 0;
};

// The parts of the control state a writer can load.
inline constexpr unsigned kX87 = 1;
inline constexpr unsigned kMxcsr = 2;
unsigned parts_written(WriterKind kind);

}  // namespace watch
