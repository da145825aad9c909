// The record of changes and the context of a write, by tables of event
// sequences and of call chains: what counts as a change, what was put back
// and by whom, what a function set and put back itself, and the counts.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "watch/changes.h"
#include "watch/context.h"

namespace {

using watch::CallChain;
using watch::ContextKind;
using watch::FloatState;
using watch::Frame;

// Checks two parts of the watcher without running a process: how a call chain becomes the context
// of a write, and how a record folds a sequence of register writes into changes, put-backs and
// counts. Context rows go straight from a list of frames into context_of, with one load table
// shared between them. Record rows are fed to a fresh Record, process_started and exec first, and
// its summary is compared with the row. Names reach the record through callbacks, so counting the
// calls shows which writes it asked about. A thread's state carries over from one event to the
// next, so the order of events in a row is part of the case.
constexpr const char* kExe = "/usr/bin/prog";
// Many frames built from this path and from the loader's carry no function name. The object path
// is then what is left to tell the C library's and the loader's frames from the program's own, so
// a changed path can change the context that is expected.
constexpr const char* kLibc = "/lib/x86_64-linux-gnu/libc.so.6";
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";
constexpr const char* kCtypes = "/usr/lib/python3.11/lib-dynload/_ctypes.cpython-311-x86_64-linux-gnu.so";

// Builds a frame with just the fields the context cases depend on. The address and the function's
// start keep their defaults here; writer_frame fills them in for the record cases.
Frame frame(const char* object, const char* function, bool init = false, std::uint64_t load = 0) {
    Frame f;
    f.object = object;
    f.function = function;
    // This flag is what tells an unnamed executable frame called by the C library's start apart:
    // without it the row expects Main, with it StartUp.
    f.init_function = init;
    // The number is the key into Loads::first_object. An init function with load 5 is expected to
    // give the file "libinner.so", although its own object is "/tmp/x/libinner.so".
    f.load = load;
    return f;
}

// ---- the context, from the chain alone ----

struct ContextCase {
    const char* name;
    std::vector<Frame> frames;
    // False means the chain stopped before its outermost frame. That does not rule out an answer:
    // the ctypes row is incomplete and still expects Dlopen, because the dlopen frame was reached.
    // With just two C library frames and no end, the initial thread's row expects Unknown.
    bool complete;
    // Where this is false the rows expect Thread, even for an incomplete chain. Completeness then
    // decides whether a start routine can be named: the same two libpool frames give "worker" when
    // the C library's frames follow them, and nothing when the chain ends there.
    bool initial_thread;
    ContextKind kind;
    std::string call;           // Dlopen
    std::string file;           // Dlopen
    std::string caller;         // the caller's (Dlopen) or start routine's (Thread) function; "" for none
    std::string init_function;  // its object; "" for none
};

// Passes context_of nothing but the frames, the thread flag and the load table. The rows fix which
// frame wins when several could: dlopen or exit above main is not Main, and the innermost init
// function picks the load. In the nested row inner_init (load 5) lies above outer_init (load 4),
// so the file is "libinner.so" and the caller is outer_init, the frame that called the nearer
// dlopen. Once the inner dlopen has returned, load 4 is the answer.
TEST(WatchContext, ReadsWhereTheWriteRanFromItsCallChain) {
    // The empty function name matters: this init function has to be recognised by its flag and
    // load number, as in a library without symbols.
    const Frame fast_init = frame("/tmp/x/libfast.so", "", true, 3);
    const Frame inner_init = frame("/tmp/x/libinner.so", "inner_init", true, 5);
    const Frame outer_init = frame("/tmp/x/libouter.so", "outer_init", true, 4);
    const Frame ld = frame(kLoader, "");
    const Frame libc = frame(kLibc, "");
    const Frame dlopen = frame(kLibc, "dlopen");
    const Frame start_main = frame(kLibc, "__libc_start_main");
    const Frame start = frame(kExe, "_start");
    const Frame main = frame(kExe, "main");
    const std::vector<ContextCase> cases = {
        {"ctypes' dlopen runs the new library's init function",
         {fast_init, ld, ld, ld, frame(kLoader, "_dl_catch_exception"), ld, libc, dlopen, frame(kCtypes, ""),
          frame("/usr/bin/python3.11", "_PyEval_EvalFrameDefault")},
         false,
         true,
         ContextKind::Dlopen,
         "dlopen",
         "./libfast.so",
         "",
         "/tmp/x/libfast.so"},
        {"a constructor's own dlopen: the inner load, called from the outer constructor",
         {inner_init, ld, ld, dlopen, outer_init, ld, ld, dlopen, main, libc, start_main, start},
         true,
         true,
         ContextKind::Dlopen,
         "dlopen",
         "libinner.so",
         "outer_init",
         "/tmp/x/libinner.so"},
        {"the outer constructor writes once the inner dlopen returned: its own load",
         {outer_init, ld, ld, dlopen, main, libc, start_main, start},
         true,
         true,
         ContextKind::Dlopen,
         "dlopen",
         "/tmp/x/libouter.so",
         "main",
         "/tmp/x/libouter.so"},
        {"no init function on the stack: the latest load",
         {frame(kLibc, "fesetround"), frame(kLibc, "dlmopen"), main, libc, start_main, start},
         true,
         true,
         ContextKind::Dlopen,
         "dlmopen",
         "libinner.so",
         "main",
         ""},
        {"a worker thread: its start routine is the frame the C library's start calls",
         {frame("/tmp/x/libpool.so", "set_ftz"), frame("/tmp/x/libpool.so", "worker"), libc, libc},
         true,
         false,
         ContextKind::Thread,
         "",
         "",
         "worker",
         ""},
        {"a thread whose chain stopped short names no start routine",
         {frame("/tmp/x/libpool.so", "set_ftz"), frame("/tmp/x/libpool.so", "worker")},
         false,
         false,
         ContextKind::Thread,
         "",
         "",
         "",
         ""},
        {"a thread started at a C library function has no start routine outside it",
         {frame(kLibc, "fesetround"), libc, libc},
         true,
         false,
         ContextKind::Thread,
         "",
         "",
         "",
         ""},
        {"main's call",
         {frame(kLibc, "fesetround"), main, libc, start_main, start},
         true,
         true,
         ContextKind::Main,
         "",
         "",
         "",
         ""},
        {"a destructor at exit",
         {frame("/tmp/x/liba.so", "fini"), ld, libc, frame(kLibc, "exit"), libc, start_main, start},
         true,
         true,
         ContextKind::Exit,
         "",
         "",
         "",
         ""},
        {"exit called from main is still the end",
         {frame("/tmp/x/liba.so", "fini"), ld, libc, frame(kLibc, "exit"), main, libc, start_main, start},
         true,
         true,
         ContextKind::Exit,
         "",
         "",
         "",
         ""},
        {"the executable's own init function before main",
         {frame(kExe, "", true), libc, start_main, start},
         true,
         true,
         ContextKind::StartUp,
         "",
         "",
         "",
         kExe},
        {"a start-up library's init function, run by the loader",
         {frame("/tmp/x/libneed.so", "", true, 1), ld, ld, ld},
         true,
         true,
         ContextKind::StartUp,
         "",
         "",
         "",
         "/tmp/x/libneed.so"},
        {"a stripped executable's main: the frame the C library's start calls",
         {frame(kLibc, "fesetround"), frame(kExe, ""), frame(kExe, ""), libc, start_main, start},
         true,
         true,
         ContextKind::Main,
         "",
         "",
         "",
         ""},
        {"a stripped executable's init function, which the same start calls before main",
         {frame(kExe, "", true), libc, start_main, start},
         true,
         true,
         ContextKind::StartUp,
         "",
         "",
         "",
         kExe},
        {"a chain that stopped short, with nothing to tell by",
         {frame(kLibc, "fesetround"), libc},
         false,
         true,
         ContextKind::Unknown,
         "",
         "",
         "",
         ""},
    };
    watch::Loads loads;
    // Load 1, which the start-up library's row uses, has no entry here, and that row expects
    // StartUp with an empty file.
    loads.first_object = {{3, "./libfast.so"}, {4, "/tmp/x/libouter.so"}, {5, "libinner.so"}};
    // The load to fall back on when no init function is on the stack. The dlmopen row has none, so
    // it gets load 5 and expects "libinner.so".
    loads.last = 5;
    for (const ContextCase& c : cases) {
        SCOPED_TRACE(c.name);
        const watch::Context got = watch::context_of(CallChain{c.frames, c.complete}, c.initial_thread, loads);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.call, c.call);
        EXPECT_EQ(got.file, c.file);
        // An absent caller and a caller without a name both come out as "" here, so this
        // comparison cannot tell them apart.
        EXPECT_EQ(got.caller ? got.caller->function : "", c.caller);
        // A Dlopen row with an empty caller means a frame without a symbol, not a missing one. A
        // new Dlopen row with an empty caller would also have to come from kCtypes to pass.
        if (c.kind == ContextKind::Dlopen && c.caller.empty()) {
            ASSERT_TRUE(got.caller);  // ctypes' caller has no name, only its object
            EXPECT_EQ(got.caller->object, kCtypes);
        }
        EXPECT_EQ(got.init_function ? got.init_function->object : "", c.init_function);
    }
}

// ---- the record, from sequences of events ----

constexpr std::uint16_t kX87Exec = 0x037F;
constexpr std::uint16_t kMxcsrExec = 0x1F80;
// The state a program starts with after exec, and the one the record rows return to when a change
// is undone.
constexpr FloatState kExec{kX87Exec, kMxcsrExec};
// 0x1F80 with the bits 0x8040, FTZ and DAZ, set gives 0x9FC0. The x87 word is untouched, so this
// state differs from kExec in one part only.
constexpr FloatState kFtz{kX87Exec, 0x9FC0};
constexpr FloatState kPrecision53{0x027F, kMxcsrExec};
// 0x037F with 0x0400 added gives 0x077F, rounding down; with 0x0800 added it gives 0x0B7F,
// rounding up. Both keep the precision bits, so going from down to up is a second change of the
// same part and puts nothing back, whereas a return to kExec undoes both.
constexpr FloatState kDown{0x077F, kMxcsrExec};
constexpr FloatState kUp{0x0B7F, kMxcsrExec};
// Both parts differ from kExec. Going from kDown to this state leaves the x87 change standing;
// going from here to kExec changes both words in one write and so puts back two entries.
constexpr FloatState kDownFtz{0x077F, 0x9FC0};

// Also the thread id of the process's first thread, which is why events of that thread carry kPid
// as their tid.
constexpr int kPid = 100;

// A writer of the fixtures' library, by the name of its function.
struct Site {
    const char* function;
    // The writing instruction and the start of its function are kept apart. A set and its put-back
    // sit at different instructions, so pairing them has to go by the function.
    std::uint64_t address;
    std::uint64_t start;
    watch::WriterKind kind;
};
constexpr Site kFtzOn{"ftz_on", 0x1010, 0x1000, watch::WriterKind::Ldmxcsr};
constexpr Site kFtzOff{"ftz_off", 0x1050, 0x1040, watch::WriterKind::Ldmxcsr};
constexpr Site kSetCw{"set_cw", 0x2010, 0x2000, watch::WriterKind::Fldcw};
// Address 0x2030 differs from kSetCw's 0x2010 while the start, 0x2000, is shared. A record that
// compared addresses would report the two writes as a change and its put-back instead of a
// function tidying up after itself.
constexpr Site kSetCwAgain{"set_cw", 0x2030, 0x2000, watch::WriterKind::Fldcw};  // the same function's second
constexpr Site kRound{"round_helper", 0x3010, 0x3000, watch::WriterKind::Ldmxcsr};
constexpr Site kNearest{"set_nearest", 0x5010, 0x5000, watch::WriterKind::Fldcw};
// FXRSTOR loads the x87 control word and MXCSR together, so this writer can plausibly undo changes
// of both parts at once.
constexpr Site kRestoreAll{"restore_all", 0x4010, 0x4000, watch::WriterKind::Fxrstor};

struct W {  // a write
    int tid;
    Site site;
    // Together with the function this identifies one call. In the nested row the outer call has
    // 0x7f00 and the inner 0x7e00, so the write back to 53 bits closes the inner set and the write
    // back to kExec the outer one. The same function with another frame value does not close a
    // set.
    std::uint64_t frame;  // 0: no CFA known
    FloatState before;
    FloatState after;
    // A withheld write leaves the registers as they were, so the next event's before is still the
    // old state. The record has to remember what the program meant: after a withheld 0x027F, an
    // FTZ write seen as kExec to kFtz is expected as {0x027F, 0x1F80} to {0x027F, 0x9FC0}.
    bool blocked = false;
};
struct Unseen {
    int tid;
    FloatState last;
    FloatState now;
};
struct NewThread {
    int tid;  // cppcheck-suppress unusedStructMember
};
using Event = std::variant<W, Unseen, NewThread>;

struct ExpectedChange {
    int tid;
    std::string writer;  // its function; "" for the safety net's
    FloatState before;
    FloatState after;
    // How often the same thread and writer made this same change. A different before or after
    // gives another entry, as in the row that rounds down and then up from one address.
    std::uint64_t count;
    std::string put_back_by;  // its function; "unseen"; "" where not put back
    // May be lower than count: on, off, on, off, on gives a count of 3 with 2 put-backs, the last
    // change still standing.
    std::uint64_t put_back_count = 0;
    bool blocked = false;
};
struct RecordCase {
    const char* name;
    std::vector<Event> events;
    std::vector<ExpectedChange> changes;
    std::vector<std::pair<std::string, std::uint64_t>> set_and_put_back;
    // Two rounds of set and put back in one frame expect 1: the first set is named, its put-back
    // needs no name, and the second round reuses the first's.
    int names_asked;  // how often the record had a thread named
};

// A namer's answer: the thread's name, and its chain as the record asks
// for it (whole, or the innermost frame alone), each whole naming counted.
watch::Naming named(CallChain chain, std::string thread_name, int* whole_asked = nullptr) {
    return {[chain = std::move(chain), whole_asked](bool whole) {
                // The shortened chain is marked incomplete, since the frames below the innermost
                // one are left out.
                if (!whole) return CallChain{{chain.frames.begin(), chain.frames.begin() + 1}, false};
                if (whole_asked != nullptr) ++*whole_asked;
                return chain;
            },
            std::move(thread_name)};
}

// Gives the named frame the same address and function start as the write itself, so that both
// describe one place in the code.
Frame writer_frame(const Site& s) {
    Frame f = frame("/tmp/x/libdsp.so", s.function);
    f.address = s.address;
    f.function_start = s.start;
    return f;
}

// Replays each row's events into its own record and compares the whole summary, with changes and
// set-and-put-back functions in the order listed. The rows separate three outcomes of a write: a
// new change, the undoing of an earlier one, and the end of a set made by the same function in the
// same frame, which removes that set from the changes and counts it under the function instead.
TEST(WatchRecord, TellsChangesFromWhatWasSetAndPutBack) {
    const std::vector<RecordCase> cases = {
        {"a lasting change", {W{kPid, kFtzOn, 0x7f00, kExec, kFtz}}, {{kPid, "ftz_on", kExec, kFtz, 1, ""}}, {}, 1},
        {"a write that changes nothing is not one",
         {W{kPid, kRound, 0x7f00, kExec, kExec}, W{kPid, kFtzOn, 0x7f00, kFtz, kFtz}},
         {},
         {},
         0},
        {"put back later by another function",
         {W{kPid, kFtzOn, 0x7f00, kExec, kFtz}, W{kPid, kFtzOff, 0x7f00, kFtz, kExec}},
         {{kPid, "ftz_on", kExec, kFtz, 1, "ftz_off", 1}},
         {},
         2},
        {"one writer reached again with the same lasting effect: one entry with a count, named once",
         {W{kPid, kFtzOn, 0x7f00, kExec, kFtz}, W{kPid, kFtzOff, 0x7f00, kFtz, kExec},
          W{kPid, kFtzOn, 0x7f00, kExec, kFtz}, W{kPid, kFtzOff, 0x7f00, kFtz, kExec},
          W{kPid, kFtzOn, 0x7f00, kExec, kFtz}},
         {{kPid, "ftz_on", kExec, kFtz, 3, "ftz_off", 2}},
         {},
         2},
        {"set and put back by the same function in the same frame, as CPython's conversions: no change",
         {W{kPid, kSetCw, 0x7f00, kExec, kPrecision53}, W{kPid, kSetCwAgain, 0x7f00, kPrecision53, kExec},
          W{kPid, kSetCw, 0x7f00, kExec, kPrecision53}, W{kPid, kSetCwAgain, 0x7f00, kPrecision53, kExec}},
         {},
         {{"set_cw", 2}},
         1},
        {"the same function in another frame: its set outlived the call that made it",
         {W{kPid, kSetCw, 0x7f00, kExec, kPrecision53}, W{kPid, kSetCwAgain, 0x7e00, kPrecision53, kExec}},
         {{kPid, "set_cw", kExec, kPrecision53, 1, "set_cw", 1}},
         {},
         2},
        {"without a known frame nothing is taken for set and put back",
         {W{kPid, kSetCw, 0, kExec, kPrecision53}, W{kPid, kSetCwAgain, 0, kPrecision53, kExec}},
         {{kPid, "set_cw", kExec, kPrecision53, 1, "set_cw", 1}},
         {},
         2},
        {"a helper's set and put back inside a lasting change of the other part",
         {W{kPid, kFtzOn, 0x7f00, kExec, kFtz}, W{kPid, kSetCw, 0x7e00, kFtz, FloatState{0x027F, 0x9FC0}},
          W{kPid, kSetCwAgain, 0x7e00, FloatState{0x027F, 0x9FC0}, kFtz}},
         {{kPid, "ftz_on", kExec, kFtz, 1, ""}},
         {{"set_cw", 1}},
         2},
        {"nested sets of one part, each put back by its own frame",
         {W{kPid, kSetCw, 0x7f00, kExec, kPrecision53}, W{kPid, kSetCw, 0x7e00, kPrecision53, kDown},
          W{kPid, kSetCwAgain, 0x7e00, kDown, kPrecision53}, W{kPid, kSetCwAgain, 0x7f00, kPrecision53, kExec}},
         {},
         {{"set_cw", 2}},
         2},
        {"a set put back halfway: the inner put back, the outer lasting",
         {W{kPid, kSetCw, 0x7f00, kExec, kPrecision53}, W{kPid, kSetCw, 0x7e00, kPrecision53, kDown},
          W{kPid, kSetCwAgain, 0x7e00, kDown, kPrecision53}},
         {{kPid, "set_cw", kExec, kPrecision53, 1, ""}},
         {{"set_cw", 1}},
         2},
        {"down, up, then back to nearest: both changes put back by the last",
         {W{kPid, kSetCw, 0x7f00, kExec, kDown}, W{kPid, kSetCw, 0x7e00, kDown, kUp},
          W{kPid, kNearest, 0x7d00, kUp, kExec}},
         {{kPid, "set_cw", kExec, kDown, 1, "set_nearest", 1}, {kPid, "set_cw", kDown, kUp, 1, "set_nearest", 1}},
         {},
         3},
        {"a change of the other part does not put back the first",
         {W{kPid, kSetCw, 0x7f00, kExec, kDown}, W{kPid, kFtzOn, 0x7e00, kDown, kDownFtz}},
         {{kPid, "set_cw", kExec, kDown, 1, ""}, {kPid, "ftz_on", kDown, kDownFtz, 1, ""}},
         {},
         2},
        {"one write that puts back both parts puts back both changes",
         {W{kPid, kSetCw, 0x7f00, kExec, kDown}, W{kPid, kFtzOn, 0x7e00, kDown, kDownFtz},
          W{kPid, kRestoreAll, 0x7d00, kDownFtz, kExec}},
         {{kPid, "set_cw", kExec, kDown, 1, "restore_all", 1}, {kPid, "ftz_on", kDown, kDownFtz, 1, "restore_all", 1}},
         {},
         3},
        {"each thread its own entry, its state its own",
         {NewThread{101}, NewThread{102}, W{101, kFtzOn, 0x7f00, kExec, kFtz}, W{102, kFtzOn, 0x7f00, kExec, kFtz},
          W{101, kFtzOff, 0x7f00, kFtz, kExec}},
         {{101, "ftz_on", kExec, kFtz, 1, "ftz_off", 1}, {102, "ftz_on", kExec, kFtz, 1, ""}},
         {},
         3},
        {"the safety net's change is one, never dropped",
         {Unseen{kPid, kExec, kFtz}, Unseen{kPid, kFtz, kExec}},
         {{kPid, "", kExec, kFtz, 1, "unseen", 1}, {kPid, "", kFtz, kExec, 1, ""}},
         {},
         2},
        {"a change put back unseen",
         {W{kPid, kFtzOn, 0x7f00, kExec, kFtz}, Unseen{kPid, kFtz, kExec}},
         {{kPid, "ftz_on", kExec, kFtz, 1, "unseen", 1}, {kPid, "", kFtz, kExec, 1, ""}},
         {},
         2},
        {"--restore: a withheld set, put back by its own frame, is still no change",
         {W{kPid, kSetCw, 0x7f00, kExec, kPrecision53, true}, W{kPid, kSetCwAgain, 0x7f00, kExec, kExec}},
         {},
         {{"set_cw", 1}},
         1},
        {"--restore: a withheld lasting change, and the next write's state as the program meant it",
         {W{kPid, kSetCw, 0x7f00, kExec, kPrecision53, true}, W{kPid, kFtzOn, 0x7e00, kExec, kFtz, true}},
         {{kPid, "set_cw", kExec, kPrecision53, 1, "", 0, true},
          {kPid, "ftz_on", kPrecision53, FloatState{0x027F, 0x9FC0}, 1, "", 0, true}},
         {},
         2},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        watch::Record r;
        r.process_started(kPid, 1, watch::ProcessStart::Command, 0);
        // Makes this program the process's exec number 0, which each reported change is checked
        // against below.
        r.exec(kPid, {"prog"}, kExe, watch::ElfClass::Elf64, 1);
        int asked = 0;
        int whole_asked = 0;
        std::uint64_t time = 10;
        for (const Event& e : c.events) {
            // Keeps the times rising. The first event is at 1010 and the second at 2010; an unseen
            // change passes 1510 as its earlier time, which still falls after the event before it.
            time += 1000;
            if (const W* w = std::get_if<W>(&e)) {
                watch::Write write;
                write.pid = kPid;
                write.tid = w->tid;
                write.writer = {"/tmp/x/libdsp.so", w->site.address, w->site.start, w->site.kind, false};
                // Left unset for 0, so the record sees an unknown frame and not a frame at address
                // 0. Two unknown frames must not count as the same call.
                if (w->frame != 0) write.frame = w->frame;
                write.before = w->before;
                write.after = w->after;
                write.blocked = w->blocked;
                write.time_ns = time;
                const Site site = w->site;
                // The record decides whether to call this at all. Calling it adds to asked; asking
                // the naming it returns for the whole chain adds to whole_asked.
                r.wrote(write, [&asked, &whole_asked, site] {
                    ++asked;
                    return named(CallChain{{writer_frame(site)}, false}, "", &whole_asked);
                });
            } else if (const Unseen* u = std::get_if<Unseen>(&e)) {
                r.changed_unseen(kPid, u->tid, u->last, u->now, time - 500, time, [&asked, &whole_asked] {
                    ++asked;
                    return named(CallChain{{frame(kLibc, "somewhere")}, false}, "", &whole_asked);
                });
            } else {
                r.thread_started(kPid, std::get<NewThread>(e).tid, kPid, time);
            }
        }
        // Compared before summary is called, so it covers the names asked for while the events
        // were recorded.
        EXPECT_EQ(asked, c.names_asked);
        const watch::Summary s = r.summary();
        ASSERT_EQ(s.changes.size(), c.changes.size());
        // Only the chains of the changes reported are named whole, each once.
        EXPECT_EQ(whole_asked, static_cast<int>(c.changes.size()));
        for (std::size_t i = 0; i < c.changes.size(); ++i) {
            SCOPED_TRACE(i);
            const watch::Change& got = s.changes[i];
            const ExpectedChange& want = c.changes[i];
            EXPECT_EQ(got.tid, want.tid);
            EXPECT_EQ(got.unseen, want.writer.empty());
            ASSERT_FALSE(got.chain.frames.empty());
            // An unseen change has no writing instruction, so the function its chain happens to
            // name, "somewhere", is left out of the comparison. The chain itself must still be
            // there.
            EXPECT_EQ(got.unseen ? "" : got.chain.frames[0].function, want.writer);
            EXPECT_EQ(got.before, want.before);
            EXPECT_EQ(got.after, want.after);
            EXPECT_EQ(got.count, want.count);
            EXPECT_EQ(got.blocked, want.blocked);
            EXPECT_EQ(got.exec, 0);
            if (want.put_back_by.empty()) {
                EXPECT_FALSE(got.put_back);
                continue;
            }
            ASSERT_TRUE(got.put_back);
            EXPECT_EQ(got.put_back->unseen ? "unseen" : got.put_back->by.function, want.put_back_by);
            EXPECT_EQ(got.put_back->count, want.put_back_count);
        }
        ASSERT_EQ(s.set_and_put_back.size(), c.set_and_put_back.size());
        for (std::size_t i = 0; i < c.set_and_put_back.size(); ++i) {
            EXPECT_EQ(s.set_and_put_back[i].function.function, c.set_and_put_back[i].first);
            EXPECT_EQ(s.set_and_put_back[i].count, c.set_and_put_back[i].second);
        }
    }
}

// Put back "2 ms later": from the change it put back, not from the first of
// the entry; each thread's start and a forked child's state are inherited.
TEST(WatchRecord, TimesThePutBackAndInheritsTheStateOfTheThreadThatMadeIt) {
    watch::Record r;
    r.process_started(kPid, 1, watch::ProcessStart::Command, 0);
    r.exec(kPid, {"prog", "-x"}, kExe, watch::ElfClass::Elf64, 0);
    // Gives the same function name for every write, so the entries have to be kept apart by
    // writer, thread and process and not by name.
    const auto name = [] { return named(CallChain{{frame(kExe, "f")}, true}, "worker-1"); };
    const auto write = [](int pid, int tid, const Site& s, FloatState before, FloatState after, std::uint64_t t) {
        watch::Write w;
        w.pid = pid;
        w.tid = tid;
        w.writer = {kExe, s.address, s.start, s.kind, false};
        // ftz_on and ftz_off get the same frame value within a thread. They still do not pair as
        // set and put back in one call, because their function starts, 0x1000 and 0x1040, differ.
        w.frame = 0x7000 + static_cast<std::uint64_t>(tid);
        w.before = before;
        w.after = after;
        w.time_ns = t;
        return w;
    };
    r.wrote(write(kPid, kPid, kFtzOn, kExec, kFtz, 1'000'000), name);
    r.thread_started(kPid, 101, kPid, 1'500'000);
    // The thread inherited FTZ: its ftz_off is its own change.
    r.wrote(write(kPid, 101, kFtzOff, kFtz, kExec, 2'000'000), name);
    r.wrote(write(kPid, kPid, kFtzOff, kFtz, kExec, 3'000'000), name);
    r.process_started(200, kPid, watch::ProcessStart::Fork, 4'000'000);
    r.wrote(write(kPid, kPid, kFtzOn, kExec, kFtz, 5'000'000), name);
    // Forked after FTZ was turned on again at 5 ms, so this child inherits kFtz. Moved above that
    // write, it would inherit kExec and its ftz_off would no longer start from its own state.
    r.process_started(201, kPid, watch::ProcessStart::Fork, 6'000'000);
    r.wrote(write(201, 201, kFtzOff, kFtz, kExec, 7'000'000), name);
    r.thread_exited(kPid, 101);
    r.process_exited(201, 0);
    r.detached(200, watch::Detach::OwnTracer, 300);

    const watch::Summary s = r.summary();
    ASSERT_EQ(s.changes.size(), 3U);
    EXPECT_EQ(s.changes[0].tid, kPid);
    EXPECT_EQ(s.changes[0].count, 2U);
    ASSERT_TRUE(s.changes[0].put_back);
    // Set at 1 ms and put back at 3 ms. The thread's write at 2 ms does not count, and the child's
    // at 7 ms does not put back the parent's second change.
    EXPECT_EQ(s.changes[0].put_back->after_ns, 2'000'000U);
    EXPECT_EQ(s.changes[0].put_back->count, 1U);
    EXPECT_EQ(s.changes[0].time_ns, 1'000'000U);
    EXPECT_EQ(s.changes[0].thread_name, "worker-1");
    EXPECT_EQ(s.changes[1].tid, 101);
    EXPECT_EQ(s.changes[1].before, kFtz);
    EXPECT_EQ(s.changes[2].pid, 201);
    EXPECT_EQ(s.changes[2].exec, -1);  // runs its parent's program
    EXPECT_EQ(s.changes[2].before, kFtz);

    ASSERT_EQ(s.processes.size(), 3U);
    EXPECT_EQ(s.processes[1].pid, 200);
    EXPECT_EQ(s.processes[1].parent_argv, (std::vector<std::string>{"prog", "-x"}));
    EXPECT_EQ(s.processes[1].detached, watch::Detach::OwnTracer);
    EXPECT_EQ(s.processes[1].detached_for, 300);
    EXPECT_EQ(s.processes[2].status, 0);
    // The first threads of the three processes and thread 101. Those that have exited still count.
    EXPECT_EQ(s.threads, 4U);
}

TEST(WatchRecord, CountsProcessesThreadsAndDistinctObjectsAndNamesTheLoadsForContext) {
    watch::Record r;
    r.process_started(kPid, 1, watch::ProcessStart::Command, 0);
    r.exec(kPid, {"prog"}, kExe, watch::ElfClass::Elf64, 0);
    r.objects_mapped(kPid, 0, {kExe, kLoader});
    r.objects_mapped(kPid, 1, {kLibc});
    r.objects_mapped(kPid, 2, {"./libfast.so", kLibc});
    r.process_started(kPid + 1, kPid, watch::ProcessStart::Fork, 0);
    r.exec(kPid + 1, {"other"}, "/usr/bin/other", watch::ElfClass::Elf32, 0);
    r.objects_mapped(kPid + 1, 0, {"/usr/bin/other", "/lib/ld-linux.so.2"});
    r.thread_started(kPid, kPid + 2, kPid, 0);
    {
        // Taken in the middle of the run: the record goes on taking writes afterwards, and a
        // second summary below shows them.
        const watch::Summary s = r.summary();
        EXPECT_TRUE(s.changes.empty());
        EXPECT_EQ(s.processes.size(), 2U);
        EXPECT_EQ(s.threads, 3U);
        // kExe, the two loaders, kLibc, ./libfast.so and /usr/bin/other. kLibc is mapped by loads
        // 1 and 2 but counts once.
        EXPECT_EQ(s.objects, 6U);
    }
    // A write in libfast.so's init function names the dlopen by the load
    // that mapped it.
    watch::Write w;
    w.pid = kPid;
    w.tid = kPid;
    w.writer = {"/tmp/x/libfast.so", 0x1010, 0x1000, watch::WriterKind::Ldmxcsr, true};
    w.before = kExec;
    w.after = kFtz;
    r.wrote(w, [] {
        return named(
            CallChain{{frame("/tmp/x/libfast.so", "", true, 2), frame(kLibc, "dlopen"), frame(kCtypes, "")}, false},
            "");
    });
    // The same code in a function called later is no start-up code.
    w.writer.object = kExe;
    w.before = kFtz;
    w.after = FloatState{kX87Exec, 0xDFC0};
    r.wrote(w, [] { return named(CallChain{{frame(kExe, "round_up"), frame(kExe, "main")}, false}, ""); });
    const watch::Summary s = r.summary();
    ASSERT_EQ(s.changes.size(), 2U);
    EXPECT_TRUE(s.changes[0].fast_math_start);
    EXPECT_FALSE(s.changes[1].fast_math_start);
    EXPECT_EQ(s.changes[0].context.kind, ContextKind::Dlopen);
    // The init frame carries load 2, whose first mapped object was "./libfast.so". The name comes
    // from there and not from the frame's own path, "/tmp/x/libfast.so".
    EXPECT_EQ(s.changes[0].context.file, "./libfast.so");
}

}  // namespace
