/*
 * Follows the float state of each thread and keeps what changed it, and what put it back. wrote
 * and changed_unseen reduce an event to an Effect on the state as the program sees it, and take
 * pairs that with the thread's open changes. Equal effects share one entry, named once, and each
 * adds an occurrence; an occurrence is later marked as set and put back by its own function, or
 * given the write that put it back. name_lines must run while a process's names can still be had;
 * summary then counts the occurrences into changes.
 */
#include "watch/changes.h"

#include <utility>

namespace watch {
namespace {

// The x87 control word goes in the high half: 0x037F with MXCSR 0x1F80 gives 0x037F1F80. Entry
// keys compare states in this form.
std::uint32_t packed(FloatState s) { return (std::uint32_t{s.x87_control} << 16) | s.mxcsr; }

std::uint16_t part_of(FloatState s, unsigned part) { return part == kX87 ? s.x87_control : s.mxcsr; }

// A mask of kX87 and kMxcsr; 0 means the states are equal.
unsigned parts_differing(FloatState a, FloatState b) {
    return (a.x87_control != b.x87_control ? kX87 : 0U) | (a.mxcsr != b.mxcsr ? kMxcsr : 0U);
}

// `base` with the parts in `parts` taken from `loaded`.
FloatState with_parts(FloatState base, FloatState loaded, unsigned parts) {
    if ((parts & kX87) != 0) base.x87_control = loaded.x87_control;
    if ((parts & kMxcsr) != 0) base.mxcsr = loaded.mxcsr;
    return base;
}

// The compiler's fast-math start-up code runs as an init function, or as a
// helper its init function calls (i386's checks the CPU first); the same
// MXCSR |= FTZ|DAZ in a function called later is the program's own doing.
bool in_init_function(const CallChain& chain) {
    const std::vector<Frame>& f = chain.frames;
    // Frame 0 is the innermost. Its caller counts only in the same object, so a function called
    // from another object's init function does not pass.
    return (!f.empty() && f[0].init_function) || (f.size() > 1 && f[1].init_function && f[1].object == f[0].object);
}

}  // namespace

// A thread (or a forked process's first) starts in its creator's state,
// with no change of its own.
Record::Thread Record::started_from(const Thread& creator) {
    // The creator's open changes are not copied: a thread can put back only what it changed
    // itself.
    Thread t;
    t.known = creator.known;
    t.state = creator.state;
    t.intended = creator.intended;
    return t;
}

unsigned parts_written(WriterKind kind) {
    switch (kind) {
    case WriterKind::Ldmxcsr: return kMxcsr;
    case WriterKind::Fldcw:
    case WriterKind::Fldenv:
    case WriterKind::Fnstenv:
    case WriterKind::Frstor:
    case WriterKind::Fnsave:
    // fnstenv and fnsave store the x87 state but also alter the control word afterwards: the first
    // masks all exceptions, the second resets the unit as fninit does.
    case WriterKind::Fninit: return kX87;
    case WriterKind::Fxrstor:
    case WriterKind::Xrstor: return kX87 | kMxcsr;
    }
    // For a kind that no case names, both parts are taken as written.
    return kX87 | kMxcsr;
}

Record::Process& Record::process(int pid) {
    auto [at, added] = processes_.try_emplace(pid);
    if (added) {
        at->second.record.pid = pid;
        // Each pid is listed once, when first met; summary reports the processes in this order.
        order_.push_back(pid);
    }
    return at->second;
}

void Record::process_started(int pid, int parent, ProcessStart how, std::uint64_t /*time_ns*/) {
    // The parent's record first: a child made by fork, vfork or clone runs
    // its parent's program in the state of the thread that made it.
    Thread first;
    std::vector<std::string> parent_argv;
    if (auto found = processes_.find(parent); how != ProcessStart::Command && found != processes_.end()) {
        const Process& from = found->second;
        // A parent that has made no exec passes on the arguments it inherited. If A runs make and
        // forks B, and B forks C, then C too gets make's arguments.
        parent_argv = from.record.execs.empty() ? from.record.parent_argv : from.record.execs.back().argv;
        if (auto t = from.threads.find(parent); t != from.threads.end()) first = started_from(t->second);
    }
    Process& p = process(pid);
    p.record.parent = parent;
    p.record.how = how;
    p.record.parent_argv = std::move(parent_argv);
    p.threads[pid] = first;
    ++threads_;
}

void Record::exec(int pid, const std::vector<std::string>& argv, const std::string& file, ElfClass elf_class,
                  std::uint64_t time_ns) {
    Process& p = process(pid);
    p.record.execs.push_back({argv, file, elf_class, time_ns});
    // A new program: its one thread in the state exec gives, no load yet.
    p.loads = {};
    // The open changes go with the threads, so nothing the new program writes can count as putting
    // back a change of the old one.
    p.threads.clear();
    Thread& t = p.threads[pid];
    t.known = true;
    t.state = t.intended = kExecState;
}

void Record::objects_mapped(int pid, std::uint64_t load, const std::vector<std::string>& paths) {
    Process& p = process(pid);
    for (const std::string& path : paths) objects_.insert(path);
    // The paths count as objects in any case, but a load numbered 0, or one that added nothing,
    // does not become the last load.
    if (load == 0 || paths.empty()) return;
    p.loads.first_object[load] = paths.front();
    p.loads.last = load;
}

void Record::thread_started(int pid, int tid, int creator, std::uint64_t /*time_ns*/) {
    Process& p = process(pid);
    Thread t;
    // With a creator that is not on record, the thread keeps the defaults, and its first event
    // supplies the state.
    if (auto found = p.threads.find(creator); found != p.threads.end()) t = started_from(found->second);
    p.threads[tid] = t;
    ++threads_;
}

void Record::detached(int pid, Detach why, int other) {
    Process& p = process(pid);
    p.record.detached = why;
    p.record.detached_for = other;
}

// What the thread had changed and not put back stays among the occurrences, with no put-back.
void Record::thread_exited(int pid, int tid) { process(pid).threads.erase(tid); }

void Record::process_exited(int pid, int status) {
    Process& p = process(pid);
    p.record.status = status;
    p.threads.clear();
}

void Record::wrote(const Write& w, const Namer& name) {
    Process& p = process(w.pid);
    Thread& t = p.threads[w.tid];
    if (!t.known) {
        t.known = true;
        // With no earlier state to go by, the state before this write is taken as the thread's
        // own.
        t.state = t.intended = w.before;
    }
    // The tracer knows what is in force; the program's own view differs
    // from it only where --restore withheld a write.
    const FloatState before = t.intended == t.state ? w.before : t.intended;
    // Only the parts this kind of instruction writes are taken from w.after. An ldmxcsr must not
    // carry the x87 word in force into the program's view, where a withheld x87 change may still
    // stand.
    const FloatState after = with_parts(before, w.after, parts_written(w.writer.kind));
    t.state = w.blocked ? w.before : w.after;
    t.intended = after;

    Effect e;
    e.pid = w.pid;
    e.tid = w.tid;
    e.before = before;
    e.after = after;
    e.parts = parts_differing(before, after);
    e.blocked = w.blocked;
    e.object = w.writer.object;
    e.function = w.writer.function;
    e.frame = w.frame;
    e.time_ns = w.time_ns;
    // The thread's states are already updated here, so a write that changes nothing still leaves
    // them right for the next one.
    if (e.parts == 0) return;

    // Repeats of the same change by the same instruction in the same thread share an entry. A
    // withheld write and one let through are kept apart.
    const EntryKey key{w.pid, w.tid,          w.writer.object, w.writer.address,
                       false, packed(before), packed(after),   w.blocked};
    // take calls this only for a key it has not met, so a write repeated in a loop costs one
    // unwinding and not one a turn.
    const auto first_of_entry = [&] {
        Naming n = name();
        Entry entry;
        Change& c = entry.first;
        c.pid = w.pid;
        // The index of the program running now in the process's execs; -1 when none has been
        // recorded.
        c.exec = static_cast<int>(p.record.execs.size()) - 1;
        c.tid = w.tid;
        c.thread_name = n.thread_name;
        c.kind = w.writer.kind;
        c.before = before;
        c.after = after;
        c.blocked = w.blocked;
        c.time_ns = w.time_ns;
        entry.object = w.writer.object;
        entry.function = w.writer.function;
        entry.chain = std::move(n.chain);
        // Copied, because p.loads moves on with later loads, while the chain's context is worked
        // out later from the loads as they were at this write.
        entry.loads = p.loads;
        entry.fast_math_writer = w.writer.fast_math_start;
        return entry;
    };
    // Finds the frame to name as the one that put a change back. It is kept by key, so repeats do
    // not unwind again, and only the innermost frame is asked for.
    const auto put_back_frame = [&] {
        auto [at, added] = put_back_frames_.try_emplace(key);
        if (added) {
            const Naming n = name();
            const CallChain innermost = n.chain ? n.chain(false) : CallChain{};
            if (!innermost.frames.empty()) at->second = innermost.frames.front();
        }
        // When unwinding gave no frame, or one without an object, the writer's own object, address
        // and function stand in.
        if (at->second.object.empty()) {
            at->second.object = w.writer.object;
            at->second.address = w.writer.address;
            at->second.function_start = w.writer.function;
        }
        return at->second;
    };
    take(t, e, first_of_entry, key, put_back_frame);
}

void Record::changed_unseen(int pid, int tid, FloatState last_known, FloatState now, std::uint64_t since_ns,
                            std::uint64_t time_ns, const Namer& name) {
    Process& p = process(pid);
    Thread& t = p.threads[tid];
    const FloatState before = t.known && t.intended != t.state ? t.intended : last_known;
    // The parts come from the states in force, not from the program's view. If MXCSR is withheld
    // and only the x87 word is found changed, after takes the new x87 word and keeps the withheld
    // MXCSR.
    const unsigned parts = parts_differing(last_known, now);
    const FloatState after = with_parts(before, now, parts);
    t.known = true;
    t.state = now;
    t.intended = after;

    Effect e;
    e.pid = pid;
    e.tid = tid;
    e.before = before;
    e.after = after;
    e.parts = parts_differing(before, after);
    e.unseen = true;
    e.time_ns = time_ns;
    if (e.parts == 0) return;
    const EntryKey key{pid, tid, std::string(), 0, true, packed(before), packed(after), false};
    const auto first_of_entry = [&] {
        Naming n = name();
        Entry entry;
        Change& c = entry.first;
        c.pid = pid;
        c.exec = static_cast<int>(p.record.execs.size()) - 1;
        c.tid = tid;
        c.thread_name = n.thread_name;
        c.unseen = true;
        c.since_ns = since_ns;
        c.before = before;
        c.after = after;
        c.time_ns = time_ns;
        entry.chain = std::move(n.chain);
        entry.loads = p.loads;
        return entry;
    };
    // take asks for a put-back frame only when the effect is not unseen, so this empty one is
    // never used.
    take(t, e, first_of_entry, key, [] { return Frame{}; });
}

void Record::take(Thread& thread, const Effect& e, const std::function<Entry()>& first_of_entry, const EntryKey& key,
                  const std::function<Frame()>& put_back_frame) {
    // Each part the write changes goes back, or not, to what it was before
    // a change of that part still in force: the latest such, so that nested
    // sets and put-backs pair up from the inside out. The changes of that
    // part from there on are put back.
    std::vector<std::size_t> from(2, thread.open.size());
    unsigned restored = 0;
    for (const unsigned part : {kX87, kMxcsr}) {
        if ((e.parts & part) == 0) continue;
        // Suppose MXCSR went from 0x1F80 to 0x9FC0 and then to 0x1FC0, two open changes. A write
        // of 0x9FC0 matches the second's before and closes that one alone; a write of 0x1F80
        // matches the first's and closes both.
        for (std::size_t i = thread.open.size(); i > 0; --i) {
            const OpenChange& o = thread.open[i - 1];
            if ((o.parts & part) == 0 || part_of(e.after, part) != part_of(o.before, part)) continue;
            restored |= part;
            from[part == kX87 ? 0 : 1] = i - 1;
            break;
        }
    }
    // Each part that changed must go back. A write that restores MXCSR but gives the x87 word a
    // new value is a change like another, and closes nothing.
    const bool puts_back = restored != 0 && restored == e.parts;
    if (puts_back) {
        std::vector<OpenChange> closed;
        std::vector<OpenChange> still_open;
        for (std::size_t i = 0; i < thread.open.size(); ++i) {
            OpenChange& o = thread.open[i];
            // A change of both parts can be put back one at a time: after an fninit that restores
            // the x87 word it stays open for MXCSR alone, and its occurrence is marked only when
            // that goes back too.
            if (i >= from[0]) o.parts &= ~kX87;
            if (i >= from[1]) o.parts &= ~kMxcsr;
            (o.parts == 0 ? closed : still_open).push_back(o);
        }
        thread.open = std::move(still_open);
        // Put back by the very function and frame that set it: the
        // function's own business, no change of the program's state.
        bool own = !e.unseen && e.frame.has_value();
        for (const OpenChange& o : closed)
            own = own && !o.unseen && o.object == e.object && o.function == e.function && o.frame == e.frame;
        for (const OpenChange& o : closed) {
            Occurrence& occurrence = occurrences_[o.occurrence];
            if (own) {
                occurrence.set_and_put_back = true;
                continue;
            }
            PutBack back;
            back.unseen = e.unseen;
            if (!e.unseen) back.by = put_back_frame();
            back.after_ns = e.time_ns - occurrence.time_ns;
            occurrence.put_back = back;
        }
        // What the safety net found is reported whatever it did.
        if (!e.unseen) return;
    }

    // The index is taken before the entry is added, so a new key maps to the place where push_back
    // then puts its entry.
    auto [at, added] = entry_of_.try_emplace(key, entries_.size());
    if (added) entries_.push_back(first_of_entry());
    occurrences_.push_back({at->second, e.time_ns, false, std::nullopt});
    // Reached by an unseen change that puts the state back: it has its occurrence, but opens
    // nothing that could be put back in turn.
    if (puts_back) return;
    // What take needs later to recognize the put-back: the earlier values to match, and the
    // function and frame to tell whether it is the same call.
    OpenChange o;
    o.occurrence = occurrences_.size() - 1;
    o.parts = e.parts;
    o.before = e.before;
    o.unseen = e.unseen;
    o.object = e.object;
    o.function = e.function;
    o.frame = e.frame;
    thread.open.push_back(std::move(o));
}

void Record::name_chain(const Entry& entry, Change& c, bool whole) {
    c.chain = entry.chain ? entry.chain(whole) : CallChain{};
    // The fast-math test and the context look at callers, so they are left alone when only the
    // innermost frame was asked for.
    if (!whole) return;
    c.fast_math_start = entry.fast_math_writer && in_init_function(c.chain);
    c.context = context_of(c.chain, c.tid == c.pid, entry.loads);
}

void Record::name_lines(int pid, const std::function<void(Frame&)>& fill) {
    std::vector<bool> lasting(entries_.size(), false);
    // An entry is lasting as soon as one of its occurrences was not set and put back by its own
    // function.
    for (const Occurrence& o : occurrences_) lasting[o.entry] = lasting[o.entry] || !o.set_and_put_back;
    const Process& p = process(pid);
    const bool ended = p.record.status.has_value() || p.record.detached.has_value();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        // An entry that is not a change may still become one while its
        // process runs on: its chain is named once that is known.
        if (entry.first.pid != pid || !entry.chain || (!lasting[i] && !ended)) continue;
        // An entry that is not lasting is reported by its function alone, so its innermost frame
        // is enough.
        name_chain(entry, entry.first, lasting[i]);
        // A null chain marks the entry as named; a later call and summary then leave it as it is.
        entry.chain = nullptr;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Change& c = entries_[i].first;
        // Lines are filled once for each lasting entry, after the loop above has given it its
        // frames.
        if (c.pid != pid || !lasting[i] || entries_[i].lines_named) continue;
        entries_[i].lines_named = true;
        for (Frame& f : c.chain.frames) fill(f);
        if (c.context.caller) fill(*c.context.caller);
        if (c.context.init_function) fill(*c.context.init_function);
    }
    // The frames that put changes back belong to occurrences, not entries, so they are filled
    // separately; an unseen put-back has no frame.
    for (Occurrence& o : occurrences_)
        if (o.put_back && !o.put_back->unseen && entries_[o.entry].first.pid == pid) fill(o.put_back->by);
}

Summary Record::summary() const {
    Summary s;
    for (const int pid : order_) s.processes.push_back(processes_.at(pid).record);
    s.threads = threads_;
    s.objects = objects_.size();

    std::vector<bool> lasting(entries_.size(), false);
    for (const Occurrence& o : occurrences_) lasting[o.entry] = lasting[o.entry] || !o.set_and_put_back;
    std::vector<Change> changes;
    changes.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        changes.push_back(entries_[i].first);
        // Chains still pending are named into the copy, so the record itself is unchanged.
        if (entries_[i].chain) name_chain(entries_[i], changes.back(), lasting[i]);
    }
    // Gathers changes that were set and put back by object and function, across threads and
    // processes: 3 in one thread and 2 in another make one row with count 5.
    std::map<std::pair<std::string, std::uint64_t>, std::size_t> function_at;
    for (const Occurrence& o : occurrences_) {
        const Entry& entry = entries_[o.entry];
        if (o.set_and_put_back) {
            auto [at, added] = function_at.try_emplace({entry.object, entry.function}, s.set_and_put_back.size());
            if (added) {
                SetAndPutBack f;
                const CallChain& chain = changes[o.entry].chain;
                if (!chain.frames.empty()) f.function = chain.frames.front();
                f.function.object = entry.object;
                // The function's start recorded with the write is used when the frame has none.
                if (f.function.function_start == 0) f.function.function_start = entry.function;
                s.set_and_put_back.push_back(f);
            }
            ++s.set_and_put_back[at->second].count;
            continue;
        }
        Change& c = changes[o.entry];
        // The time is that of the first occurrence counted here; the entry's own first time may
        // belong to one that was set and put back.
        if (c.count++ == 0) c.time_ns = o.time_ns;
        if (!o.put_back) continue;
        // The first put-back stands for all of them, and its count tells how many there were: of 5
        // occurrences with 3 put back, the change shows 5 and its put-back 3.
        if (!c.put_back) c.put_back = o.put_back;
        ++c.put_back->count;
    }
    // Entries left at 0 were set and put back each time and are already in the other list. They
    // are dropped only now, since the loop above needs changes to line up with entries_.
    for (Change& c : changes)
        if (c.count > 0) s.changes.push_back(std::move(c));
    return s;
}

}  // namespace watch
