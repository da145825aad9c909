// New threads and processes, exec, and the objects of each load (at the
// loader's event function): their code maps and int3s, before any of their
// code runs.
#include "watch/tracer.h"

namespace watch::tracing {

void Tracer::adopt(int tid, int pid, FloatState state, std::uint64_t time) {
    Thread& t = threads_[tid];
    t.tid = tid;
    t.pid = pid;
    t.last = state;
    t.known = true;
    t.last_ns = time;
    t.running = true;  // its first stop is still to come
    if (auto early = early_.find(tid); early != early_.end()) {
        // It came already: the thread is stopped, its stop answered next.
        const int status = early->second;
        early_.erase(early);
        pending_.emplace_back(tid, status);
        t.running = false;
    }
}

void Tracer::new_task(Thread& creator, int event, bool resume_creator) {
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
        // Resumed, it waits in the kernel until the child execs or exits;
        // one about to be let go is stopped here and can be.
        creator.in_vfork = resume_creator;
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
    if (resume_creator) resume(creator);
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
    const std::string self_exe = "/proc/" + std::to_string(pid) + "/exe";
    const std::string exe = [&] {
        char link[4096];
        const ssize_t n = readlink(self_exe.c_str(), link, sizeof link);
        return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
    }();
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
        std::vector<std::pair<std::uint64_t, Breakpoint>> int3s;
        for (const Writer& w : o->code->writers) {
            // A writer that loads what its own function saved earlier puts
            // back the state in force at the save: it cannot change it.
            if (w.restores_own_save) continue;
            Breakpoint bp;
            bp.kind = Breakpoint::Kind::Writer;
            bp.object = object;
            bp.writer = &w;
            bp.original.resize(w.length);
            int3s.emplace_back(o->bias + w.address, std::move(bp));
        }
        for (const SyscallSite& site : o->code->syscalls) {
            const WatchedCall call = watched_call(o->code->elf_class, static_cast<std::uint64_t>(site.number));
            if (call == WatchedCall::Other) continue;  // fork and vfork: followed by their events
            Breakpoint bp;
            bp.kind = Breakpoint::Kind::Syscall;
            bp.object = object;
            bp.original.resize(site.length);
            int3s.emplace_back(o->bias + site.address, std::move(bp));
        }
        insert_runs(space, std::move(int3s));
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

// An object's int3s: the original bytes of each run of them that lie
// within a few pages of one another read in one call (libm's 300 x87
// writers are then a few dozen reads, not 300), each int3 written alone,
// so that only the pages that hold one are copied.
void Tracer::insert_runs(Space& space, std::vector<std::pair<std::uint64_t, Breakpoint>> int3s) {
    constexpr std::uint64_t kRun = 16384;
    std::sort(int3s.begin(), int3s.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint8_t> bytes;
    for (std::size_t first = 0; first < int3s.size();) {
        const std::uint64_t start = int3s[first].first;
        std::size_t last = first;
        std::uint64_t end = start + std::max<std::size_t>(int3s[first].second.original.size(), 1);
        while (last + 1 < int3s.size() &&
               int3s[last + 1].first + std::max<std::size_t>(int3s[last + 1].second.original.size(), 1) - start <=
                   kRun) {
            ++last;
            end = std::max(end, int3s[last].first + std::max<std::size_t>(int3s[last].second.original.size(), 1));
        }
        bytes.resize(static_cast<std::size_t>(end - start));
        if (!space.memory.read(start, bytes.data(), bytes.size())) {
            // A run across memory that is not all mapped: each alone.
            for (std::size_t i = first; i <= last; ++i) insert(space, int3s[i].first, std::move(int3s[i].second));
            first = last + 1;
            continue;
        }
        std::vector<std::size_t> taken;
        for (std::size_t i = first; i <= last; ++i) {
            auto& [address, bp] = int3s[i];
            if (space.breakpoints.contains(address)) continue;
            if (bp.original.empty()) bp.original.resize(1);
            const auto at = static_cast<std::size_t>(address - start);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), bp.original.size(), bp.original.begin());
            taken.push_back(i);
        }
        if (!space.lifted) write_int3s(space, start, bytes, int3s, taken);
        for (const std::size_t i : taken) space.breakpoints.emplace(int3s[i].first, std::move(int3s[i].second));
        first = last + 1;
    }
}

// The int3s `taken` of one run whose bytes from `start` were just read:
// one write for the stretch of each page that holds some, the bytes
// between them written back as they were read. Only those pages are
// copied, as by a write of each int3 alone; where a stretch cannot be
// written, its int3s are not there and are dropped from `taken`.
void Tracer::write_int3s(Space& space, std::uint64_t start, const std::vector<std::uint8_t>& bytes,
                         const std::vector<std::pair<std::uint64_t, Breakpoint>>& int3s,
                         std::vector<std::size_t>& taken) {
    constexpr std::uint64_t kPage = 4096;
    std::vector<std::size_t> written;
    for (std::size_t k = 0; k < taken.size();) {
        const std::uint64_t page = int3s[taken[k]].first / kPage;
        std::size_t end = k;
        while (end < taken.size() && int3s[taken[end]].first / kPage == page) ++end;
        const std::uint64_t from = int3s[taken[k]].first;
        const std::uint64_t to = int3s[taken[end - 1]].first + 1;
        std::vector<std::uint8_t> stretch(bytes.begin() + static_cast<std::ptrdiff_t>(from - start),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(to - start));
        for (std::size_t j = k; j < end; ++j) stretch[static_cast<std::size_t>(int3s[taken[j]].first - from)] = kInt3;
        if (space.memory.write(from, stretch.data(), stretch.size()))
            written.insert(written.end(), taken.begin() + static_cast<std::ptrdiff_t>(k),
                           taken.begin() + static_cast<std::ptrdiff_t>(end));
        k = end;
    }
    taken = std::move(written);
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

// _dl_debug_state: the loader says objects come or go. At RT_CONSISTENT
// after an addition the new objects are mapped and not yet relocated, and
// none of their init functions has run.
void Tracer::loader_event(Thread& t, std::uint64_t address, const Breakpoint& bp, GeneralRegisters& regs) {
    const Process& p = process_of(t);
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
            const KnownObjects::Change change =
                previous != nullptr ? space.known.grow(view->entries) : space.known.update(view->entries);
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

}  // namespace watch::tracing
