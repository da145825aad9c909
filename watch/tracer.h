// The tracer's own state, shared by its files (trace.cpp: the launch, the
// loop and the float state; trace_objects.cpp: new threads and processes,
// exec and loads; trace_writers.cpp: the int3s of the writers;
// trace_leave.cpp: the watched system calls and leaving a process). Not for
// the rest of limwatch, which sees trace.h alone.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/signals.h"
#include "core/sse.h"
#include "watch/elf_facts.h"
#include "watch/exec_image.h"
#include "watch/leave_untraced.h"
#include "watch/link_maps.h"
#include "watch/process_memory.h"
#include "watch/thread_registers.h"
#include "watch/trace.h"
#include "watch/tracer_privilege.h"
#include "watch/trap_mask.h"
#include "watch/writer_effect.h"

namespace watch::tracing {

inline constexpr unsigned char kInt3 = 0xCC;
inline constexpr int kOptions = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                                PTRACE_O_TRACEEXIT | PTRACE_O_TRACEVFORKDONE | PTRACE_O_TRACESYSGOOD |
                                PTRACE_O_EXITKILL;
inline constexpr std::uint64_t kCloneVm = CLONE_VM;
inline constexpr std::uint64_t kCloneThread = CLONE_THREAD;

#if defined(__x86_64__)
inline constexpr bool kTracesElf64 = true;
#else
inline constexpr bool kTracesElf64 = false;
#endif

inline std::uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000U + static_cast<std::uint64_t>(t.tv_nsec);
}

// The process has a handler for the signal (SigCgt of /proc/PID/status).
inline bool signal_caught(int pid, int signo) {
    const std::string status = read_proc_file(pid, "status");
    const std::size_t at = status.find("SigCgt:");
    if (at == std::string::npos) return true;
    const std::uint64_t caught = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return (caught & (std::uint64_t{1} << (signo - 1))) != 0;
}

// ptrace takes the signal to deliver in its data pointer.
inline void* signal_data(int signo) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(signo));  // NOLINT(performance-no-int-to-ptr)
}

inline bool is_stop_signal(int signo) {
    return signo == SIGSTOP || signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU;
}

// See trap_mask.h: after an int3 or a single step in a thread that blocked
// SIGTRAP.
inline void put_back_trap_mask(int tid) {
    std::uint64_t mask = 0;
    if (ptrace(PTRACE_GETSIGMASK, tid, sizeof mask, &mask) == 0 && mask_before_trap(mask) != mask) {
        mask = mask_before_trap(mask);
        ptrace(PTRACE_SETSIGMASK, tid, sizeof mask, &mask);
    }
}

// What an int3 stands in for.
struct Breakpoint {
    enum class Kind : std::uint8_t { Writer, Syscall, LoaderEvent } kind = Kind::Writer;
    std::vector<unsigned char> original;  // the instruction's bytes
    std::shared_ptr<const MappedObject> object;
    const Writer* writer = nullptr;
};

// One address space: the int3s in it, the objects mapped and the loader's
// interface. Shared by the threads of a process, by a vfork child until it
// execs, and by processes made with CLONE_VM.
struct Space {
    Space(int pid, ElfClass c) : memory(pid), elf_class(c) {}
    ProcessMemory memory;
    ElfClass elf_class;
    std::map<std::uint64_t, Breakpoint> breakpoints;
    std::vector<std::shared_ptr<const MappedObject>> objects;
    std::uint64_t r_debug = 0;  // 0: no loader interface
    std::uint64_t loader_bias = 0;
    std::uint64_t vdso = 0;
    KnownObjects known;
    LoaderView last_view;       // the link maps as the last RT_CONSISTENT showed them
    bool removed_since = true;  // an RT_DELETE since then: the next walk reads every entry
    std::uint64_t loads = 0;
    bool lifted = false;  // every int3 taken out, for a vfork child that runs untraced
};

struct Thread {
    int tid = 0;
    int pid = 0;
    FloatState last{};
    bool known = false;  // `last` holds: no signal handler ran since
    std::uint64_t last_ns = 0;
    bool running = false;    // resumed; a stop of it has not been seen since
    bool listening = false;  // in a group-stop, resumed by PTRACE_LISTEN
    bool in_vfork = false;   // a vfork parent, blocked until its child execs or exits
    // Past its PTRACE_EVENT_EXIT: it runs no more code of the program, and
    // a leader there stops no more until its last thread has gone.
    bool exiting = false;
    // Signal handlers: the states of the code each running handler
    // interrupted, innermost last, and whether a handler was entered since
    // the last stop (see deliver()).
    std::vector<FloatState> interrupted;
    bool handler_entered = false;
    // A PTRACE_INTERRUPT not yet answered by its own stop: another stop came
    // first, and the interrupt's comes after the thread next resumes.
    bool interrupt_pending = false;
};

struct Process {
    int pid = 0;
    std::shared_ptr<Space> space;
    std::set<int> threads;
    bool group_stopped = false;
};

// What a clone made: a thread of its creator's process, a process that
// shares its creator's memory, or one with a copy of it.
struct Creation {
    bool thread = false;
    bool shares_memory = false;
    ProcessStart how = ProcessStart::Clone;
};

class StoppedView final : public StoppedThread {
public:
    StoppedView(const Thread& t, const Space& space) : thread_(t), space_(space) {}
    int pid() const override { return thread_.pid; }
    int tid() const override { return thread_.tid; }
    ElfClass elf_class() const override { return space_.elf_class; }
    std::uint64_t instruction_pointer() const override { return registers().instruction_pointer(); }
    std::uint64_t stack_pointer() const override { return registers().stack_pointer(); }
    bool dwarf_register(int number, std::uint64_t& value) const override {
        return registers().dwarf_register(space_.elf_class, number, value);
    }
    // The unwinder reads the stack a word at a time: each page it reads is
    // read whole once, while the thread is stopped and its stack is as it
    // was at the stop.
    bool read_memory(std::uint64_t address, void* into, std::size_t size) const override {
        const std::uint64_t page = address & ~(kPageBytes - 1);
        if (size == 0 || address + size > page + kPageBytes) return space_.memory.read(address, into, size);
        auto found = pages_.find(page);
        if (found == pages_.end()) {
            std::vector<std::uint8_t> bytes(kPageBytes);
            if (pages_.size() >= kMaxPages || !space_.memory.read(page, bytes.data(), bytes.size()))
                return space_.memory.read(address, into, size);
            found = pages_.emplace(page, std::move(bytes)).first;
        }
        std::memcpy(into, found->second.data() + (address - page), size);
        return true;
    }
    // Where the tracer has them already, so that the namer's first question
    // costs no request.
    void give(const GeneralRegisters& r, std::uint64_t ip) {
        regs_ = r;
        regs_->set_instruction_pointer(ip);
    }

private:
    const GeneralRegisters& registers() const {
        if (!regs_) {
            regs_.emplace();
            regs_->read(thread_.tid);
        }
        return *regs_;
    }
    static constexpr std::uint64_t kPageBytes = 4096;
    static constexpr std::size_t kMaxPages = 64;
    const Thread& thread_;
    const Space& space_;
    mutable std::optional<GeneralRegisters> regs_;
    mutable std::map<std::uint64_t, std::vector<std::uint8_t>> pages_;
};

class Tracer {
public:
    Tracer(const TraceRequest& request, TraceObserver& observer)
        : request_(request), observer_(observer), privileged_(tracer_may_trace_privileged()) {}
    TraceOutcome run();

private:
    // Launch and the loop.
    bool launch(TraceOutcome& out);
    std::pair<int, int> next_event();
    void handle(int tid, int status);
    void handle_stop(Thread& t, int status);
    void exited(int tid, int status);
    void finish();

    // Resuming, stopping the others, waiting for one.
    static void resume(Thread& t, int signo = 0);
    std::vector<int> stop_others(const Space& space, int except);
    void resume_held(const std::vector<int>& held);
    static int wait_for(int tid);
    int run_one(int tid, __ptrace_request request);

    // Events.
    // Registers what a fork, vfork or clone made; the creator resumed unless
    // it is about to be let go.
    void new_task(Thread& creator, int event, bool resume_creator = true);
    void adopt(int tid, int pid, FloatState state, std::uint64_t time);
    void exec(Thread& t);
    void breakpoint(Thread& t, std::uint64_t address, const Breakpoint& bp, const FloatRegisters& fx,
                    GeneralRegisters& regs);
    void writer(Thread& t, std::uint64_t address, const Breakpoint& bp, const FloatRegisters& fx,
                const GeneralRegisters& regs);
    void step_writer(const Thread& t, std::uint64_t address, const Breakpoint& bp, FloatState before);
    void loader_event(Thread& t, std::uint64_t address, const Breakpoint& bp, GeneralRegisters& regs);
    void syscall_site(Thread& t, std::uint64_t address, const GeneralRegisters& regs);
    void pass_syscall(const Thread& t, std::uint64_t address);
    void group_stop(Thread& t, int signo);
    static void deliver(Thread& t, int signo);

    // The float state and the observer.
    void check_state(Thread& t, const FloatRegisters& fx);
    void report_write(Thread& t, const Breakpoint& bp, FloatState before, FloatState loaded, std::uint64_t ip,
                      const GeneralRegisters& regs);

    // Objects and int3s.
    void map_objects(int pid, Space& space, std::vector<std::shared_ptr<MappedObject>> objects, std::uint64_t load,
                     long name_space);
    static void insert(Space& space, std::uint64_t address, Breakpoint bp);
    static void insert_runs(Space& space, std::vector<std::pair<std::uint64_t, Breakpoint>> int3s);
    static void write_int3s(Space& space, std::uint64_t start, const std::vector<std::uint8_t>& bytes,
                            const std::vector<std::pair<std::uint64_t, Breakpoint>>& int3s,
                            std::vector<std::size_t>& taken);
    static void lift_all(Space& space);
    static void insert_all(Space& space);

    // Leaving a process.
    void detach_process(int pid, Detach why, int other, Thread* at_site, std::uint64_t site, bool tell = true);
    std::optional<Detach> exec_decision(const Thread& t, const GeneralRegisters& regs, WatchedCall call);

    Thread* thread(int tid) {
        auto found = threads_.find(tid);
        return found == threads_.end() ? nullptr : &found->second;
    }
    Process& process_of(const Thread& t) { return processes_.at(t.pid); }
    std::uint64_t since_start() const { return now_ns() - start_ns_; }

    const TraceRequest& request_;
    TraceObserver& observer_;
    const bool privileged_;
    // Ctrl-C and Ctrl-\ are COMMAND's to answer, and so are the terminal's
    // stops (see group_stop); the child puts them back before it execs.
    const core::signals::InterruptsLeftToChild interrupts_;
    const core::signals::StopsLeftToChild stops_;
    std::uint64_t start_ns_ = now_ns();
    int command_ = 0;
    int exec_error_ = 0;
    int exec_report_ = -1;           // the read end of the child's report of a failed exec
    bool command_detached_ = false;  // still limwatch's child: its end is waited for
    bool command_ended_ = false;
    std::uint64_t stops_answered_ = 0;
    int command_status_ = 0;
    bool command_execed_ = false;
    std::unordered_map<int, Thread> threads_;
    std::unordered_map<int, Process> processes_;
    // Stops seen while waiting for one thread, answered next.
    std::deque<std::pair<int, int>> pending_;
    // First stops of threads whose creator's event has not come yet.
    std::map<int, int> early_;
    // A vfork parent's space, lifted while its child runs untraced, and the
    // threads stopped meanwhile: put back at the parent's VFORK_DONE.
    std::map<int, std::vector<int>> lifted_for_vfork_;
};

}  // namespace watch::tracing
