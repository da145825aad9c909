// The tracer: limwatch's one owner of ptrace (with thread_registers_*.cpp,
// which hold the requests that differ between its two builds).
//
// One loop waits for every traced thread (waitpid(-1, __WALL)) and answers
// each stop at once. A writer of the float control state found by the code
// map holds an int3 from the moment its object is mapped, before any of its
// code runs, and keeps it for as long as the object is mapped: no thread can
// run past it unseen. A thread that reaches one is taken past it in that
// same stop: the tracer loads the new control word or MXCSR itself (see
// writer_effect.h), or, for the rare writers it does not do itself, steps
// the instruction with its int3 lifted while every other thread of that
// address space is stopped.
#include "watch/trace.h"

#include <elf.h>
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
#include "watch/tracer_privilege.h"
#include "watch/trap_mask.h"
#include "watch/writer_effect.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace watch {
namespace {

constexpr unsigned char kInt3 = 0xCC;
constexpr int kOptions = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                         PTRACE_O_TRACEEXIT | PTRACE_O_TRACEVFORKDONE | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL;
constexpr std::uint64_t kCloneVm = CLONE_VM;
constexpr std::uint64_t kCloneThread = CLONE_THREAD;

#if defined(__x86_64__)
constexpr bool kTracesElf64 = true;
#else
constexpr bool kTracesElf64 = false;
#endif

std::uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000U + static_cast<std::uint64_t>(t.tv_nsec);
}

// The process has a handler for the signal (SigCgt of /proc/PID/status).
bool signal_caught(int pid, int signo) {
    const std::string status = read_proc_file(pid, "status");
    const std::size_t at = status.find("SigCgt:");
    if (at == std::string::npos) return true;
    const std::uint64_t caught = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return (caught & (std::uint64_t{1} << (signo - 1))) != 0;
}

// ptrace takes the signal to deliver in its data pointer.
void* signal_data(int signo) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(signo));  // NOLINT(performance-no-int-to-ptr)
}

bool is_stop_signal(int signo) { return signo == SIGSTOP || signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU; }

// See trap_mask.h: after an int3 or a single step in a thread that blocked
// SIGTRAP.
void put_back_trap_mask(int tid) {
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
    bool read_memory(std::uint64_t address, void* into, std::size_t size) const override {
        return space_.memory.read(address, into, size);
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
    const Thread& thread_;
    const Space& space_;
    mutable std::optional<GeneralRegisters> regs_;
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
    void new_task(Thread& creator, int event);
    void adopt(int tid, int pid, FloatState state, std::uint64_t time);
    void exec(Thread& t);
    void breakpoint(Thread& t, std::uint64_t address, Breakpoint& bp, const FloatRegisters& fx, GeneralRegisters& regs);
    void writer(Thread& t, std::uint64_t address, const Breakpoint& bp, const FloatRegisters& fx,
                const GeneralRegisters& regs);
    void step_writer(Thread& t, std::uint64_t address, const Breakpoint& bp, FloatState before);
    void loader_event(Thread& t, std::uint64_t address, const Breakpoint& bp, GeneralRegisters& regs);
    void syscall_site(Thread& t, std::uint64_t address, const GeneralRegisters& regs);
    void pass_syscall(Thread& t, std::uint64_t address);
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

// ---------------------------------------------------------------- launch

TraceOutcome Tracer::run() {
    TraceOutcome out;
    if (!launch(out)) return out;
    while (!command_ended_) {
        const auto [tid, status] = next_event();
        if (tid < 0) break;
        ++stops_answered_;
        handle(tid, status);
    }
    finish();
    out.pid = command_;
    out.stops = stops_answered_;
    if (!command_execed_ && exec_error_ != 0) {
        out.end = TraceOutcome::End::ExecFailed;
        out.exec_error = exec_error_;
        return out;
    }
    out.end = TraceOutcome::End::Ran;
    out.status = command_status_;
    return out;
}

// A descriptor of limwatch's own: closed on exec and never 0, 1 or 2, which
// belong to COMMAND even when closed.
int above_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return high;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// The child waits on `go` until it is traced, so that nothing of COMMAND
// runs untraced; then it puts back the dispositions limwatch changed and
// execs. A failed exec is reported on `report`, closed on exec.
bool Tracer::launch(TraceOutcome& out) {
    int go[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        out.error = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {go[0], go[1], report[0], report[1]})
            if (fd >= 0) close(fd);
        return false;
    }
    for (int* fd : {&go[0], &go[1], &report[0], &report[1]}) *fd = above_standard(*fd);
    std::vector<std::string> args = request_.argv;
    std::vector<char*> argv = pointers(args);
    const pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        char byte = 0;
        ssize_t n = 0;
        do n = read(go[0], &byte, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1) _exit(127);  // limwatch could not trace it: never run
        interrupts_.put_back();
        stops_.put_back();
        execve(request_.file.c_str(), argv.data(), environ);
        const int error = errno;
        (void)!write(report[1], &error, sizeof error);
        _exit(127);
    }
    close(go[0]);
    close(report[1]);
    exec_report_ = report[0];
    if (pid < 0) {
        out.error = std::string("fork: ") + std::strerror(errno);
        close(go[1]);
        return false;
    }
    command_ = pid;
    if (ptrace(PTRACE_SEIZE, pid, nullptr, kOptions) != 0) {
        out.end = TraceOutcome::End::CannotTrace;
        out.error = std::string("cannot trace COMMAND: ptrace: ") + std::strerror(errno);
        close(go[1]);  // the child reads the end of the pipe and exits unrun
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return false;
    }
    Thread& t = threads_[pid];
    t.tid = pid;
    t.pid = pid;
    t.running = true;
    // Until the exec, the child is limwatch's copy: its memory has no int3.
    Process& p = processes_[pid];
    p.pid = pid;
    p.threads.insert(pid);
    p.space = std::make_shared<Space>(pid, kTracesElf64 ? ElfClass::Elf64 : ElfClass::Elf32);
    observer_.process_started(pid, getpid(), ProcessStart::Command, since_start());
    const char byte = 1;
    (void)!write(go[1], &byte, 1);
    close(go[1]);
    return true;
}

std::pair<int, int> Tracer::next_event() {
    if (!pending_.empty()) {
        const auto event = pending_.front();
        pending_.pop_front();
        return event;
    }
    for (;;) {
        int status = 0;
        const pid_t tid = waitpid(-1, &status, __WALL);
        if (tid >= 0) return {tid, status};
        if (errno != EINTR) return {-1, 0};
    }
}

int Tracer::wait_for(int tid) {
    int status = 0;
    while (waitpid(tid, &status, __WALL) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// ---------------------------------------------------------------- the loop

void Tracer::handle(int tid, int status) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        exited(tid, status);
        return;
    }
    if (!WIFSTOPPED(status)) return;
    Thread* t = thread(tid);
    if (t == nullptr) {
        // A new thread's first stop, come before its creator's event.
        early_[tid] = status;
        return;
    }
    t->running = false;
    t->listening = false;  // a stop ends a group-stop's listening
    handle_stop(*t, status);
}

void Tracer::handle_stop(Thread& t, int status) {
    const int signo = WSTOPSIG(status);
    const int event = status >> 16;
    Process& p = process_of(t);
    switch (event) {
    case PTRACE_EVENT_STOP:
        if (is_stop_signal(signo)) {
            group_stop(t, signo);
            return;
        }
        // A first stop, an interrupt, or the end of a group-stop.
        t.interrupt_pending = false;
        p.group_stopped = false;
        resume(t);
        return;
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE: new_task(t, event); return;
    case PTRACE_EVENT_EXEC: exec(t); return;
    case PTRACE_EVENT_VFORK_DONE: {
        t.in_vfork = false;
        if (auto lifted = lifted_for_vfork_.find(t.pid); lifted != lifted_for_vfork_.end()) {
            insert_all(*p.space);
            const std::vector<int> held = std::move(lifted->second);
            lifted_for_vfork_.erase(lifted);
            resume_held(held);
        }
        FloatRegisters fx;
        if (fx.read(t.tid)) check_state(t, fx);
        resume(t);
        return;
    }
    case PTRACE_EVENT_EXIT: {
        t.exiting = true;
        FloatRegisters fx;
        if (fx.read(t.tid)) check_state(t, fx);
        resume(t);
        return;
    }
    default: break;
    }
    if (event != 0) {
        resume(t);
        return;
    }
    if (signo == (SIGTRAP | 0x80)) {
        // Only pass_syscall resumes with PTRACE_SYSCALL, and it waits for
        // its stop itself: one seen here is a leftover; go on.
        resume(t);
        return;
    }
    FloatRegisters fx;
    const bool have_fx = fx.read(t.tid);
    if (signo == SIGTRAP) {
        GeneralRegisters regs;
        if (regs.read(t.tid)) {
            const std::uint64_t address = regs.instruction_pointer() - 1;
            if (auto found = p.space->breakpoints.find(address); found != p.space->breakpoints.end() && have_fx) {
                breakpoint(t, address, found->second, fx, regs);
                return;
            }
        }
    }
    // A signal for the thread: it is delivered as it came.
    if (have_fx) check_state(t, fx);
    p.group_stopped = p.group_stopped && signo != SIGCONT;
    deliver(t, signo);
}

// A handler runs with a fresh float state (the kernel's reset, the exec
// state), and its sigreturn puts back the state it interrupted: neither is
// a write of the program, and neither passes an int3. So where the thread
// catches the signal, the tracer keeps the interrupted state, and at a
// later stop takes the fresh state (first thing in the handler) or a kept
// one (after its sigreturn) as the thread's without calling it a change.
// Writes inside the handler are seen at their int3s like any other. What
// stays unseen: a handler that leaves by siglongjmp keeps the fresh state.
void Tracer::deliver(Thread& t, int signo) {
    constexpr std::size_t kMaxNesting = 64;
    if (signo != 0 && signal_caught(t.pid, signo)) {
        if (t.interrupted.size() == kMaxNesting) t.interrupted.erase(t.interrupted.begin());
        t.interrupted.push_back(t.last);
        t.handler_entered = true;
    }
    resume(t, signo);
}

void Tracer::group_stop(Thread& t, int signo) {
    Process& p = process_of(t);
    // limwatch ignores the terminal's stop signals while COMMAND runs and
    // stops itself when a process of its own group stops, so that the shell
    // sees the job stopped only once COMMAND is, and `fg` (SIGCONT to the
    // group) wakes both.
    const bool terminal_stop = signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU;
    const bool first = !p.group_stopped;
    p.group_stopped = true;
    t.listening = true;
    resume(t);
    if (first && terminal_stop && getpgid(t.pid) == getpgrp()) kill(getpid(), SIGSTOP);
}

void Tracer::resume(Thread& t, int signo) {
    const bool listen = t.listening;
    t.listening = false;
    t.running = true;
    if (listen) {
        t.listening = true;
        ptrace(PTRACE_LISTEN, t.tid, nullptr, nullptr);
        return;
    }
    ptrace(PTRACE_CONT, t.tid, nullptr, signal_data(signo));
}

// Every other running thread of the space stopped, for a moment in which a
// thread runs with an int3 lifted. A stop of another kind that comes
// instead of the interrupt's is kept for the loop; the thread is stopped
// all the same. Threads blocked in vfork run no code and cannot stop.
std::vector<int> Tracer::stop_others(const Space& space, int except) {
    std::vector<int> waited;
    for (auto& [tid, t] : threads_) {
        if (tid == except || !t.running || t.in_vfork || t.exiting || processes_.at(t.pid).space.get() != &space)
            continue;
        if (t.interrupt_pending || ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) {
            t.interrupt_pending = true;
            waited.push_back(tid);
        }
    }
    std::vector<int> held;
    for (const int tid : waited) {
        const int status = wait_for(tid);
        if (status == -1) continue;
        Thread* t = thread(tid);
        if (t == nullptr) {
            pending_.emplace_back(tid, status);
            continue;
        }
        if (WIFSTOPPED(status)) t->running = false;
        if (WIFSTOPPED(status) && (status >> 16) == PTRACE_EVENT_STOP) {
            t->interrupt_pending = false;
            t->listening = is_stop_signal(WSTOPSIG(status));
            held.push_back(tid);
            continue;
        }
        pending_.emplace_back(tid, status);
    }
    return held;
}

// Resumes `tid` with `request` (a single step, or up to the system call's
// entry) and waits for the stop that ends it. A PTRACE_INTERRUPT the
// thread still owed the tracer comes first: it is taken and the request
// made again.
int Tracer::run_one(int tid, __ptrace_request request) {
    for (;;) {
        ptrace(request, tid, nullptr, nullptr);
        const int status = wait_for(tid);
        Thread* t = thread(tid);
        if (t == nullptr || status == -1 || !WIFSTOPPED(status) || (status >> 16) != PTRACE_EVENT_STOP ||
            !t->interrupt_pending || is_stop_signal(WSTOPSIG(status)))
            return status;
        t->interrupt_pending = false;
    }
}

void Tracer::resume_held(const std::vector<int>& held) {
    for (const int tid : held)
        if (Thread* t = thread(tid); t != nullptr && !t->running) resume(*t);
}

void Tracer::exited(int tid, int status) {
    if (tid == command_ && command_detached_) {
        command_ended_ = true;
        command_status_ = status;
        return;
    }
    Thread* t = thread(tid);
    if (t == nullptr) return;  // a thread an exec took away
    const int pid = t->pid;
    observer_.thread_exited(pid, tid, since_start());
    threads_.erase(tid);
    auto found = processes_.find(pid);
    if (found == processes_.end()) return;
    found->second.threads.erase(tid);
    if (tid != pid) return;
    // The leader's end is reported once every thread of its process has gone.
    for (const int other : found->second.threads) threads_.erase(other);
    processes_.erase(found);
    lifted_for_vfork_.erase(pid);
    observer_.process_exited(pid, status, since_start());
    if (pid == command_) {
        command_ended_ = true;
        command_status_ = status;
    }
}

// COMMAND's first process has ended: what it left running goes on
// untraced, as it would without limwatch (a daemon, a background job).
void Tracer::finish() {
    if (exec_report_ >= 0) {
        int error = 0;
        if (!command_execed_ && read(exec_report_, &error, sizeof error) == static_cast<ssize_t>(sizeof error))
            exec_error_ = error;
        close(exec_report_);
        exec_report_ = -1;
    }
    while (!processes_.empty()) {
        const int pid = processes_.begin()->first;
        detach_process(pid, Detach::Untraced, 0, nullptr, 0, false);
    }
}

// ---------------------------------------------------------------- events

void Tracer::adopt(int tid, int pid, FloatState state, std::uint64_t time) {
    Thread& t = threads_[tid];
    t.tid = tid;
    t.pid = pid;
    t.last = state;
    t.known = true;
    t.last_ns = time;
    t.running = true;  // its first stop is still to come
    if (auto early = early_.find(tid); early != early_.end()) {
        const int status = early->second;
        early_.erase(early);
        pending_.emplace_back(tid, status);
    }
}

void Tracer::new_task(Thread& creator, int event) {
    unsigned long message = 0;
    ptrace(PTRACE_GETEVENTMSG, creator.tid, nullptr, &message);
    const int tid = static_cast<int>(message);
    Process& parent = process_of(creator);
    FloatRegisters fx;
    if (fx.read(creator.tid)) check_state(creator, fx);
    // A new thread starts with its creator's float state.
    const FloatState state = creator.known ? creator.last : fx.state();
    Creation c;
    if (event == PTRACE_EVENT_FORK) {
        c.how = ProcessStart::Fork;
    } else if (event == PTRACE_EVENT_VFORK) {
        c.how = ProcessStart::Vfork;
        c.shares_memory = true;
        creator.in_vfork = true;
    } else {
        GeneralRegisters regs;
        std::uint64_t flags = 0;
        if (regs.read(creator.tid)) {
            const ElfClass cls = parent.space->elf_class;
            const std::uint64_t first = regs.syscall_argument(cls, 0);
            if (watched_call(cls, regs.syscall_in_progress()) == WatchedCall::Clone3)
                parent.space->memory.read(first, &flags, sizeof flags);  // struct clone_args begins with its flags
            else
                flags = first;
        }
        c.thread = (flags & kCloneThread) != 0;
        c.shares_memory = (flags & kCloneVm) != 0;
    }
    const std::uint64_t time = since_start();
    if (c.thread) {
        parent.threads.insert(tid);
        adopt(tid, parent.pid, state, time);
        observer_.thread_started(parent.pid, tid, creator.tid, time);
    } else {
        Process& child = processes_[tid];
        child.pid = tid;
        child.threads.insert(tid);
        if (c.shares_memory) {
            child.space = parent.space;
        } else {
            // A copy of the parent's memory, int3s included.
            child.space = std::make_shared<Space>(tid, parent.space->elf_class);
            Space& copy = *child.space;
            const Space& from = *parent.space;
            copy.breakpoints = from.breakpoints;
            copy.objects = from.objects;
            copy.r_debug = from.r_debug;
            copy.loader_bias = from.loader_bias;
            copy.vdso = from.vdso;
            copy.known = from.known;
            copy.last_view = from.last_view;
            copy.removed_since = from.removed_since;
            copy.loads = from.loads;
        }
        adopt(tid, tid, state, time);
        observer_.process_started(tid, parent.pid, c.how, time);
        observer_.thread_started(tid, tid, creator.tid, time);
    }
    resume(creator);
}

void Tracer::exec(Thread& t) {
    unsigned long message = 0;
    ptrace(PTRACE_GETEVENTMSG, t.tid, nullptr, &message);
    const int pid = t.pid;
    const std::uint64_t time = since_start();
    Process& p = processes_.at(pid);
    if (pid == command_) command_execed_ = true;
    // The exec took every other thread away; the one that exec'd is the
    // leader now. What it had is gone with the old image.
    Thread execed = t;
    for (const int other : p.threads)
        if (other != execed.tid) threads_.erase(other);
    threads_.erase(execed.tid);
    p.threads = {pid};
    Thread& leader = threads_[pid];
    leader = execed;
    leader.tid = pid;
    leader.in_vfork = false;
    leader.listening = false;
    FloatRegisters fx;
    if (fx.read(pid)) {
        leader.last = fx.state();  // the kernel's reset, not a write of the program
        leader.known = true;
        leader.last_ns = time;
    }
    const std::string exe = [&] {
        char link[4096];
        const std::string path = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t n = readlink(path.c_str(), link, sizeof link);
        return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
    }();
    const std::string self_exe = "/proc/" + std::to_string(pid) + "/exe";
    const std::optional<ElfFacts> facts = read_elf_facts(self_exe);
    const ElfClass cls = facts ? facts->elf_class : ElfClass::Elf32;
    p.space = std::make_shared<Space>(pid, cls);
    Space& space = *p.space;

    std::vector<std::string> argv;
    const std::string cmdline = read_proc_file(pid, "cmdline");
    for (std::size_t start = 0; start < cmdline.size();) {
        const std::size_t end = cmdline.find('\0', start);
        argv.push_back(cmdline.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    observer_.exec(pid, argv, exe, cls, time);
    if (!kTracesElf64 && cls == ElfClass::Elf64) {
        // This build cannot read a 64-bit thread's registers; the new image
        // has no int3 yet, so it runs on untraced as it is.
        observer_.detached(pid, Detach::OtherClass, 0, time);
        threads_.erase(pid);
        processes_.erase(pid);
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        if (pid == command_) command_detached_ = true;
        return;
    }
    std::vector<std::shared_ptr<MappedObject>> objects;
    const std::optional<AuxValues> aux = parse_auxv(read_proc_file(pid, "auxv"), cls);
    if (facts && aux) {
        space.vdso = aux->vdso;
        if (const auto listed = exec_objects(exe, *facts, *aux)) {
            for (const ExecObject& o : *listed) {
                auto object = std::make_shared<MappedObject>();
                object->path = o.path;
                object->bias = o.bias;
                objects.push_back(object);
                if (!o.holds_loader) continue;
                const std::optional<ElfFacts> loader = o.path == exe ? facts : read_elf_facts(o.path);
                if (loader && loader->debug_state && loader->r_debug) {
                    space.r_debug = o.bias + *loader->r_debug;
                    space.loader_bias = o.bias;
                    Breakpoint bp;
                    bp.kind = Breakpoint::Kind::LoaderEvent;
                    bp.object = object;
                    insert(space, o.bias + *loader->debug_state, std::move(bp));
                }
            }
        }
    }
    map_objects(pid, space, std::move(objects), 0, 0);
    resume(leader);
}

// The code maps of `objects`, decoded on every core, their int3s, and the
// observer told, all before any of their code runs.
void Tracer::map_objects(int pid, Space& space, std::vector<std::shared_ptr<MappedObject>> objects, std::uint64_t load,
                         long name_space) {
    std::vector<std::string> paths;
    paths.reserve(objects.size());
    for (const auto& o : objects)
        paths.push_back(o->path.starts_with("/") ? o->path : "/proc/" + std::to_string(pid) + "/cwd/" + o->path);
    const std::vector<MapResult> maps = map_code(paths);
    LoadEvent event;
    event.id = load;
    event.name_space = name_space;
    event.time_ns = since_start();
    for (std::size_t i = 0; i < objects.size(); ++i) {
        std::shared_ptr<MappedObject>& o = objects[i];
        o->code = i < maps.size() ? maps[i].map : nullptr;
        o->load = load;
        const std::shared_ptr<const MappedObject> object = o;
        space.objects.push_back(object);
        event.added.push_back(object);
        if (o->code == nullptr) continue;
        for (const Writer& w : o->code->writers) {
            // A writer that loads what its own function saved earlier puts
            // back the state in force at the save: it cannot change it.
            if (w.restores_own_save) continue;
            Breakpoint bp;
            bp.kind = Breakpoint::Kind::Writer;
            bp.object = object;
            bp.writer = &w;
            bp.original.resize(w.length);
            insert(space, o->bias + w.address, std::move(bp));
        }
        for (const SyscallSite& site : o->code->syscalls) {
            const WatchedCall call = watched_call(o->code->elf_class, static_cast<std::uint64_t>(site.number));
            if (call == WatchedCall::Other) continue;  // fork and vfork: followed by their events
            Breakpoint bp;
            bp.kind = Breakpoint::Kind::Syscall;
            bp.object = object;
            bp.original.resize(site.length);
            insert(space, o->bias + site.address, std::move(bp));
        }
    }
    observer_.objects_mapped(pid, event);
}

void Tracer::insert(Space& space, std::uint64_t address, Breakpoint bp) {
    if (space.breakpoints.contains(address)) return;
    if (bp.original.empty()) bp.original.resize(1);
    if (!space.memory.read(address, bp.original.data(), bp.original.size())) return;
    if (!space.lifted && !space.memory.write(address, &kInt3, 1)) return;
    space.breakpoints.emplace(address, std::move(bp));
}

void Tracer::lift_all(Space& space) {
    if (space.lifted) return;
    for (const auto& [address, bp] : space.breakpoints) space.memory.write(address, bp.original.data(), 1);
    space.lifted = true;
}

void Tracer::insert_all(Space& space) {
    if (!space.lifted) return;
    for (const auto& [address, bp] : space.breakpoints) space.memory.write(address, &kInt3, 1);
    space.lifted = false;
}

// ---------------------------------------------------------------- int3s

void Tracer::breakpoint(Thread& t, std::uint64_t address, Breakpoint& bp, const FloatRegisters& fx,
                        GeneralRegisters& regs) {
    put_back_trap_mask(t.tid);
    check_state(t, fx);
    switch (bp.kind) {
    case Breakpoint::Kind::Writer: writer(t, address, bp, fx, regs); return;
    case Breakpoint::Kind::LoaderEvent: loader_event(t, address, bp, regs); return;
    case Breakpoint::Kind::Syscall: syscall_site(t, address, regs); return;
    }
}

void Tracer::report_write(Thread& t, const Breakpoint& bp, FloatState before, FloatState loaded, std::uint64_t ip,
                          const GeneralRegisters& regs) {
    const std::uint64_t time = since_start();
    t.last_ns = time;
    // Under --restore every writer reached is told: one that loads what is
    // in force may put back a change that was withheld.
    if (loaded == before && !request_.restore) return;
    const Process& p = process_of(t);
    StoppedView view(t, *p.space);
    view.give(regs, ip);
    WriteEvent write;
    write.object = bp.object;
    write.writer = bp.writer;
    write.before = before;
    write.after = loaded;
    write.blocked = request_.restore;
    write.time_ns = time;
    observer_.wrote(view, write);
}

void Tracer::writer(Thread& t, std::uint64_t address, const Breakpoint& bp, const FloatRegisters& fx,
                    const GeneralRegisters& regs) {
    const Space& space = *process_of(t).space;
    const FloatState before = fx.state();
    const RegisterValue value_of = [&](int zydis_register) -> std::optional<std::uint64_t> {
        const RegisterRef ref = register_ref(zydis_register, space.elf_class);
        std::uint64_t value = 0;
        if (ref.segment ? !regs.segment_base(ref.gs, value) : !regs.dwarf_register(space.elf_class, ref.dwarf, value))
            return std::nullopt;
        return ref.bits == 32 ? value & 0xFFFFFFFFU : value;
    };
    const std::optional<PlannedLoad> plan = plan_load(bp.original, space.elf_class, address, value_of);
    std::uint32_t value = 0;
    if (plan && space.memory.read(plan->operand, &value, plan->size)) {
        const UnitBefore unit{fx.control_word(), fx.status_word(), fx.mxcsr(), fx.mxcsr_mask()};
        const std::optional<UnitAfter> loaded = load_effect(plan->target, value, unit, false);
        const std::optional<UnitAfter> kept = request_.restore ? load_effect(plan->target, value, unit, true) : loaded;
        if (loaded && kept) {
            FloatRegisters next = fx;
            next.set_control_word(kept->control_word);
            next.set_mxcsr(kept->mxcsr);
            const bool changed = kept->control_word != unit.control_word || kept->mxcsr != unit.mxcsr;
            if ((!changed || next.write(t.tid)) && write_instruction_pointer(t.tid, plan->next)) {
                FloatRegisters as_loaded = fx;
                as_loaded.set_control_word(loaded->control_word);
                as_loaded.set_mxcsr(loaded->mxcsr);
                t.last = next.state();
                t.known = true;
                report_write(t, bp, before, as_loaded.state(), address, regs);
                resume(t);
                return;
            }
        }
    }
    step_writer(t, address, bp, before);
}

// The rare writers, and a load that faults on the unit: the instruction
// runs for real with its int3 lifted, every other thread of the space
// stopped meanwhile, so that none runs past it unseen.
void Tracer::step_writer(Thread& t, std::uint64_t address, const Breakpoint& bp, FloatState before) {
    Space& space = *process_of(t).space;
    const int tid = t.tid;
    const std::vector<int> held = stop_others(space, tid);
    space.memory.write(address, bp.original.data(), 1);
    write_instruction_pointer(tid, address);
    const int status = run_one(tid, PTRACE_SINGLESTEP);
    space.memory.write(address, &kInt3, 1);
    Thread* stepped = thread(tid);
    GeneralRegisters regs;
    if (stepped != nullptr && status != -1 && WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP &&
        (status >> 16) == 0 && regs.read(tid) && regs.instruction_pointer() != address) {
        put_back_trap_mask(tid);
        FloatRegisters fx;
        if (fx.read(tid)) {
            const FloatState loaded = fx.state();
            if (request_.restore && loaded != before) {
                const std::uint32_t flags = fx.mxcsr() & core::sse::kExceptionFlags;
                fx.set_control_word(before.x87_control);
                fx.set_mxcsr(before.mxcsr | flags);
                fx.write(tid);
            }
            stepped->last = fx.state();
            stepped->known = true;
            report_write(*stepped, bp, before, loaded, address, regs);
        }
        resume_held(held);
        resume(*stepped);
        return;
    }
    // It did not run: a signal came first, or the instruction faults. The
    // int3 is back; the thread meets it again once the signal is answered.
    resume_held(held);
    if (status != -1) pending_.emplace_front(tid, status);
}

// _dl_debug_state: the loader says objects come or go. At RT_CONSISTENT
// after an addition the new objects are mapped and not yet relocated, and
// none of their init functions has run.
void Tracer::loader_event(Thread& t, std::uint64_t address, const Breakpoint& bp, GeneralRegisters& regs) {
    Process& p = process_of(t);
    Space& space = *p.space;
    const ReadMemory memory = [&space](std::uint64_t at, void* into, std::size_t size) {
        return space.memory.read(at, into, size);
    };
    const std::optional<LoaderState> state = read_loader_state(memory, space.elf_class, space.r_debug);
    if (state == LoaderState::Deleting) space.removed_since = true;
    if (state == LoaderState::Consistent) {
        const LoaderView* previous = space.removed_since ? nullptr : &space.last_view;
        if (std::optional<LoaderView> view = read_loader_view(memory, space.elf_class, space.r_debug, previous)) {
            space.removed_since = false;
            const KnownObjects::Change change = space.known.update(view->entries);
            for (const LinkMapEntry& gone : change.removed) {
                // Its memory is gone: forget its int3s without writing.
                std::erase_if(space.objects, [&](const auto& o) {
                    return o->bias == gone.bias && o->load != 0 && o->path == gone.name;
                });
                std::erase_if(space.breakpoints, [&](const auto& entry) {
                    return entry.second.object != nullptr && entry.second.object->load != 0 &&
                           entry.second.object->bias == gone.bias && entry.second.object->path == gone.name;
                });
            }
            std::map<long, std::vector<std::shared_ptr<MappedObject>>> added;
            for (const LinkMapEntry& e : change.added) {
                // The executable (first in the base namespace), the loader
                // and the vDSO were mapped at exec or have no file.
                const bool executable = e.name_space == 0 && e.address == view->entries.front().address;
                if (executable || e.bias == space.loader_bias || (space.vdso != 0 && e.bias == space.vdso) ||
                    e.name.empty())
                    continue;
                auto object = std::make_shared<MappedObject>();
                object->path = e.name;
                object->bias = e.bias;
                added[e.name_space].push_back(object);
            }
            for (auto& [name_space, objects] : added)
                map_objects(t.pid, space, std::move(objects), ++space.loads, name_space);
            space.last_view = std::move(*view);
        }
    }
    // Passed as the function itself would be: it only returns.
    const std::optional<Passing> passing = plan_passing(bp.original, space.elf_class, address);
    if (passing) {
        if (passing->returns) {
            const std::size_t width = space.elf_class == ElfClass::Elf64 ? 8 : 4;
            std::uint64_t back = 0;
            if (space.memory.read(regs.stack_pointer(), &back, width)) {
                regs.set_instruction_pointer(back);
                regs.set_stack_pointer(regs.stack_pointer() + width);
                if (regs.write(t.tid)) {
                    resume(t);
                    return;
                }
            }
        } else if (write_instruction_pointer(t.tid, passing->next)) {
            resume(t);
            return;
        }
    }
    FloatRegisters fx;
    step_writer(t, address, bp, fx.read(t.tid) ? fx.state() : t.last);
}

// ---------------------------------------------------------------- system calls

void Tracer::syscall_site(Thread& t, std::uint64_t address, const GeneralRegisters& regs) {
    Process& p = process_of(t);
    const ElfClass cls = p.space->elf_class;
    const WatchedCall call = watched_call(cls, regs.syscall_number());
    const std::uint64_t first = regs.syscall_argument(cls, 0);
    switch (call) {
    case WatchedCall::Exec:
    case WatchedCall::ExecAt:
        if (const std::optional<Detach> why = exec_decision(t, regs, call)) {
            detach_process(t.pid, *why, 0, &t, address);
            return;
        }
        break;
    case WatchedCall::Ptrace: {
        const PtraceAsk ask = ptrace_ask(first);
        if (ask == PtraceAsk::TraceMe) {
            const std::string stat = read_proc_file(t.pid, "stat");
            // "PID (COMM) STATE PPID ...": COMM may hold anything but ends at the last ')'.
            const std::size_t close = stat.rfind(')');
            int parent = 0;
            if (close != std::string::npos)
                parent = static_cast<int>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
            detach_process(t.pid, Detach::OwnTracer, parent, &t, address);
            return;
        }
        if (ask == PtraceAsk::TraceOther) {
            const int target = static_cast<int>(regs.syscall_argument(cls, 1));
            if (const Thread* other = thread(target); other != nullptr && other->pid != t.pid)
                detach_process(other->pid, Detach::OwnTracer, t.pid, nullptr, 0);
        }
        break;
    }
    case WatchedCall::Clone:
    case WatchedCall::Clone3: {
        std::uint64_t flags = first;
        if (call == WatchedCall::Clone3 && !p.space->memory.read(first, &flags, sizeof flags)) flags = 0;
        if (clone_untraced(flags)) {
            // Every process of this memory: the new thread meets its int3s.
            const Space* space = p.space.get();
            std::vector<int> sharers;
            for (const auto& [pid, other] : processes_)
                if (other.space.get() == space && pid != t.pid) sharers.push_back(pid);
            for (const int pid : sharers) detach_process(pid, Detach::Untraced, 0, nullptr, 0);
            detach_process(t.pid, Detach::Untraced, 0, &t, address);
            return;
        }
        break;
    }
    case WatchedCall::Other: break;
    }
    pass_syscall(t, address);
}

// The system call runs for real: its int3 lifted, the thread resumed up to
// the system call's entry (PTRACE_SYSCALL), where the int3 goes back before
// the call itself runs, its clone or exec included. Other threads of the
// space are stopped meanwhile, so that none passes the site unseen.
void Tracer::pass_syscall(Thread& t, std::uint64_t address) {
    Space& space = *process_of(t).space;
    const int tid = t.tid;
    const std::vector<int> held = stop_others(space, tid);
    const Breakpoint& bp = space.breakpoints.at(address);
    space.memory.write(address, bp.original.data(), 1);
    write_instruction_pointer(tid, address);
    const int status = run_one(tid, PTRACE_SYSCALL);
    space.memory.write(address, &kInt3, 1);
    resume_held(held);
    if (status != -1 && WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80)) {
        if (Thread* entered = thread(tid)) resume(*entered);
        return;
    }
    if (status != -1) pending_.emplace_front(tid, status);
}

std::optional<Detach> Tracer::exec_decision(const Thread& t, const GeneralRegisters& regs, WatchedCall call) {
    const ElfClass cls = process_of(t).space->elf_class;
    const Space& space = *process_of(t).space;
    const ReadMemory memory = [&space](std::uint64_t at, void* into, std::size_t size) {
        return space.memory.read(at, into, size);
    };
    const std::string proc = "/proc/" + std::to_string(t.pid);
    std::string base = proc + "/cwd/";
    std::uint64_t path_at = regs.syscall_argument(cls, 0);
    bool empty_path_allowed = false;
    if (call == WatchedCall::ExecAt) {
        const auto dirfd = static_cast<int>(regs.syscall_argument(cls, 0));
        if (dirfd != AT_FDCWD) base = proc + "/fd/" + std::to_string(dirfd) + "/";
        path_at = regs.syscall_argument(cls, 1);
        empty_path_allowed = (regs.syscall_argument(cls, 4) & AT_EMPTY_PATH) != 0;
    }
    std::string path = read_c_string(memory, path_at);
    if (path.empty() && empty_path_allowed) base.pop_back();
    const std::string file = path.starts_with("/") ? proc + "/root" + path : base + path;
    ExecFile facts;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0) {
        facts.found = true;
        facts.mode = st.st_mode;
        struct statvfs vfs {};
        facts.nosuid_mount = statvfs(file.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID) != 0;
        facts.file_capabilities = getxattr(file.c_str(), "security.capability", nullptr, 0) >= 0;
    }
    return at_exec(facts, privileged_);
}

// Stops watching process `pid`: its int3s out of the memory it leaves
// behind, and each thread let go where it stands. A thread stopped at a
// system call site (`at_site`) goes on at the call, which it then makes
// untraced. A signal that was waiting to be delivered goes with the detach.
void Tracer::detach_process(int pid, Detach why, int other, Thread* at_site, std::uint64_t site, bool tell) {
    auto found = processes_.find(pid);
    if (found == processes_.end()) return;
    Process& p = found->second;
    Space& space = *p.space;
    if (at_site != nullptr) write_instruction_pointer(at_site->tid, site);
    const std::vector<int> held = stop_others(space, at_site != nullptr ? at_site->tid : 0);
    long sharers = 0;
    for (const auto& [other_pid, q] : processes_) sharers += q.space.get() == &space ? 1 : 0;
    lift_all(space);
    if (sharers > 1 && why != Detach::Untraced) {
        // A vfork child in its parent's memory: the parent's threads stay
        // stopped, their int3s out, until the child has exec'd or exited.
        for (const auto& [other_pid, q] : processes_) {
            if (other_pid == pid || q.space.get() != &space) continue;
            std::vector<int>& kept = lifted_for_vfork_[other_pid];
            for (const int tid : held)
                if (const Thread* t = thread(tid); t != nullptr && t->pid == other_pid) kept.push_back(tid);
        }
    } else {
        for (const int tid : held)
            if (const Thread* t = thread(tid); t != nullptr && t->pid != pid) resume(*thread(tid));
    }
    // The threads of `pid`: every one is stopped now. A stop the loop has
    // not answered yet goes with its signal.
    const std::set<int> tids = p.threads;
    for (const int tid : tids) {
        int signo = 0;
        for (auto event = pending_.begin(); event != pending_.end();) {
            if (event->first != tid) {
                ++event;
                continue;
            }
            const int status = event->second;
            if (WIFSTOPPED(status) && (status >> 16) == 0 && WSTOPSIG(status) != (SIGTRAP | 0x80))
                signo = WSTOPSIG(status);
            event = pending_.erase(event);
        }
        ptrace(PTRACE_DETACH, tid, nullptr, signal_data(signo));
        threads_.erase(tid);
    }
    processes_.erase(pid);
    if (tell) observer_.detached(pid, why, other, since_start());
    if (pid == command_) command_detached_ = true;
}

// ---------------------------------------------------------------- the float state

// The safety net: a state that is not the last one known for the thread
// was written by something the code map did not show.
void Tracer::check_state(Thread& t, const FloatRegisters& fx) {
    const FloatState now = fx.state();
    const std::uint64_t time = since_start();
    const bool entered = t.handler_entered;
    t.handler_entered = false;
    if (t.known && now != t.last && !(entered && now == kExecState)) {
        const auto back = std::find(t.interrupted.rbegin(), t.interrupted.rend(), now);
        if (back != t.interrupted.rend()) {
            t.interrupted.erase(std::prev(back.base()), t.interrupted.end());
        } else {
            const Process& p = process_of(t);
            StoppedView view(t, *p.space);
            observer_.changed_unseen(view, t.last, now, t.last_ns, time);
        }
    }
    t.last = now;
    t.known = true;
    t.last_ns = time;
}

}  // namespace

TraceOutcome run_traced(const TraceRequest& request, TraceObserver& observer) {
    Tracer tracer(request, observer);
    return tracer.run();
}

}  // namespace watch
