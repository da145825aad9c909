// The watched system calls (exec, ptrace, clone) seen before they run,
// and leaving a process that must go on untraced. The code map finds a
// site where an immediate before it sets the call's number; a call made
// otherwise (its number computed, or from a generic syscall() whose number
// comes as an argument) meets no int3 and is seen first at its event: an
// exec of a set-user-ID program there has already run traced, so without
// the privilege that the kernel drops, as under any debugger.
#include "watch/tracer.h"

namespace watch::tracing {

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
void Tracer::pass_syscall(const Thread& t, std::uint64_t address) {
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
    const Space& space = *process_of(t).space;
    const ElfClass cls = space.elf_class;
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
    const std::shared_ptr<Space> kept_space = found->second.space;
    Space& space = *kept_space;
    if (at_site != nullptr) write_instruction_pointer(at_site->tid, site);
    std::vector<int> held = stop_others(space, at_site != nullptr ? at_site->tid : 0);
    // A fork, vfork or clone that one of its threads was making when it
    // stopped: what it made is registered first, so that nothing is left
    // traced and unknown (a thread of this process is let go with it; a new
    // process stays watched, or is let go in its turn). Its new threads and
    // a vfork parent's wait are then waited for: every thread must be
    // stopped to be let go.
    for (bool again = true; again;) {
        again = false;
        for (auto event = pending_.begin(); event != pending_.end(); ++event) {
            Thread* t = thread(event->first);
            const int kind = event->second >> 16;
            if (t == nullptr || t->pid != pid || !WIFSTOPPED(event->second) ||
                (kind != PTRACE_EVENT_FORK && kind != PTRACE_EVENT_VFORK && kind != PTRACE_EVENT_CLONE))
                continue;
            pending_.erase(event);
            new_task(*t, kind, false);
            again = true;
            break;
        }
    }
    for (const int tid : stop_others(space, at_site != nullptr ? at_site->tid : 0)) held.push_back(tid);
    for (const int tid : std::set<int>(processes_.at(pid).threads)) {
        Thread* t = thread(tid);
        if (t == nullptr || !t->in_vfork) continue;
        const int status = wait_for(tid);  // its VFORK_DONE, once the child has exec'd or exited
        t->in_vfork = false;
        t->running = false;
        if (status != -1 && !WIFSTOPPED(status)) threads_.erase(tid);
    }
    const Process& p = processes_.at(pid);
    // The other processes of this memory: a vfork parent waits in the
    // kernel for this child; any other (made with CLONE_VM alone) would
    // run with the int3s out and no event to say when they may go back,
    // so it is let go too.
    std::vector<int> sharers;
    bool vfork_parent = false;
    for (const auto& [other_pid, q] : processes_) {
        if (other_pid == pid || q.space.get() != &space) continue;
        sharers.push_back(other_pid);
        for (const int tid : q.threads)
            vfork_parent = vfork_parent || (thread(tid) != nullptr && thread(tid)->in_vfork);
    }
    lift_all(space);
    const bool wait_for_vfork = !sharers.empty() && vfork_parent && why != Detach::Untraced;
    if (wait_for_vfork) {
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
        GeneralRegisters at;
        if (at.read(tid) && space.breakpoints.contains(at.instruction_pointer() - 1) &&
            std::ranges::none_of(pending_, [tid](const auto& event) { return event.first == tid; })) {
            // Stopped by the interrupt just after it ran an int3: the trap's
            // SIGTRAP is still to be delivered, and would end it once let
            // go. Resumed, it stops for it at once, and the stop goes below.
            ptrace(PTRACE_CONT, tid, nullptr, nullptr);
            if (const int status = wait_for(tid); status != -1) pending_.emplace_back(tid, status);
        }
        for (auto event = pending_.begin(); event != pending_.end();) {
            if (event->first != tid) {
                ++event;
                continue;
            }
            const int status = event->second;
            if (WIFSTOPPED(status) && (status >> 16) == 0 && WSTOPSIG(status) != (SIGTRAP | 0x80))
                signo = WSTOPSIG(status);
            event = pending_.erase(event);
            // At one of the int3s, now lifted: back to the instruction it
            // stood for, which the thread then runs itself; no SIGTRAP.
            GeneralRegisters regs;
            if (signo == SIGTRAP && regs.read(tid) && space.breakpoints.contains(regs.instruction_pointer() - 1)) {
                write_instruction_pointer(tid, regs.instruction_pointer() - 1);
                signo = 0;
            }
        }
        ptrace(PTRACE_DETACH, tid, nullptr, signal_data(signo));
        threads_.erase(tid);
    }
    processes_.erase(pid);
    if (tell) observer_.detached(pid, why, other, since_start());
    if (pid == command_) command_detached_ = true;
    if (!wait_for_vfork)
        for (const int sharer : sharers) detach_process(sharer, why, other, nullptr, 0, tell);
}

}  // namespace watch::tracing
