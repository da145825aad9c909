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

#include "watch/tracer.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace watch {
namespace tracing {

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

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// PTRACE_O_EXITKILL: if limwatch is killed, every process it traces is
// killed with it (SIGKILL) rather than left traced and stopped with no
// tracer to answer it; processes it has let go are not.
//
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
    // A vfork child first: its parent waits for it, and cannot stop until
    // it has exec'd or exited.
    while (!processes_.empty()) {
        int pid = processes_.begin()->first;
        for (const auto& [child, q] : processes_)
            for (const auto& [parent, r] : processes_)
                if (parent != child && r.space == q.space && std::ranges::any_of(r.threads, [this](int tid) {
                        return thread(tid) != nullptr && thread(tid)->in_vfork;
                    }))
                    pid = child;
        detach_process(pid, Detach::Untraced, 0, nullptr, 0, false);
    }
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

}  // namespace tracing

TraceOutcome run_traced(const TraceRequest& request, TraceObserver& observer) {
    tracing::Tracer tracer(request, observer);
    return tracer.run();
}

}  // namespace watch
