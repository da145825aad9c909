/*
 * Hands each tracer event to the record and keeps, by pid, the mapped objects and the ProcessNames
 * used to name a stopped thread. Naming is passed to the record as a callback, so a thread is
 * unwound only when the record calls for it. Source lines are filled in through a process's
 * ProcessNames, so an exec, a detach and an exit each run name_lines before those names are
 * dropped; summary does the same for the processes still held.
 */
#include "watch/change_observer.h"

#include <fstream>

namespace watch {
namespace {

// A file that cannot be opened gives an empty string, as an empty one does. getline drops the
// newline that ends a comm file.
std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The shared pointer keeps the pending chain alive as long as a copy of the namer is, well after
// the event that made it.
ChainNamer chain_namer(std::shared_ptr<PendingChain> pending) {
    return [pending = std::move(pending)](bool whole) { return pending->chain(whole); };
}

}  // namespace

// If the thread is already gone its comm reads as empty, and the result is empty whichever way the
// comparison goes.
std::string thread_name(int pid, int tid) {
    const std::string process = "/proc/" + std::to_string(pid);
    const std::string own = first_line(process + "/task/" + std::to_string(tid) + "/comm");
    return own == first_line(process + "/comm") ? std::string() : own;
}

ChangeObserver::Process& ChangeObserver::process(int pid) { return processes_[pid]; }

// Made on first use, so a process in which nothing needs naming never gets one.
ProcessNames& ChangeObserver::names(int pid) {
    Process& p = process(pid);
    if (p.names == nullptr) p.names = std::make_unique<ProcessNames>(pid);
    return *p.names;
}

void ChangeObserver::name_lines(int pid) {
    auto found = processes_.find(pid);
    // Looked up with find, since process() would add an entry for a pid that is not held.
    if (found == processes_.end() || found->second.names == nullptr) return;
    ProcessNames& n = *found->second.names;
    record_.name_lines(pid, [&n](Frame& f) { n.add_source_line(f); });
}

// By the code map's rule where it has one: a register of the stopped
// thread, with no unwinder.
std::optional<std::uint64_t> ChangeObserver::frame_of(const StoppedThread& thread, const Writer& writer, int pid) {
    std::uint64_t base = 0;
    if (writer.cfa_register < 0 || !thread.dwarf_register(writer.cfa_register, base))
        return names(pid).frame_address(thread);
    // The cast lets a negative offset wrap, so that adding it subtracts. In a 32-bit process the
    // sum is cut to 32 bits: 0xFFFFFFF8 + 16 gives 0x8, not 0x100000008.
    const std::uint64_t cfa = base + static_cast<std::uint64_t>(writer.cfa_offset);
    return thread.elf_class() == ElfClass::Elf64 ? cfa : cfa & 0xFFFFFFFFU;
}

Summary ChangeObserver::summary() {
    for (const auto& entry : processes_) name_lines(entry.first);
    return record_.summary();
}

void ChangeObserver::process_started(int pid, int parent, ProcessStart how, std::uint64_t time_ns) {
    // A forked child maps what its parent had mapped.
    if (auto from = processes_.find(parent); from != processes_.end() && how != ProcessStart::Command)
        process(pid).objects = from->second.objects;
    record_.process_started(pid, parent, how, time_ns);
}

void ChangeObserver::exec(int pid, const std::vector<std::string>& argv, const std::string& file, ElfClass elf_class,
                          std::uint64_t time_ns) {
    // A new address space: what was named of the old one goes.
    name_lines(pid);
    // The entry itself stays for the new program; only its contents are emptied.
    Process& p = process(pid);
    p.objects.clear();
    p.names.reset();
    record_.exec(pid, argv, file, elf_class, time_ns);
}

void ChangeObserver::objects_mapped(int pid, const LoadEvent& load) {
    Process& p = process(pid);
    std::vector<std::string> paths;
    paths.reserve(load.added.size());
    for (const std::shared_ptr<const MappedObject>& o : load.added) {
        if (o == nullptr) continue;
        p.objects.push_back(o);
        paths.push_back(o->path);
    }
    // Told after the list has grown. Names made later need no notice: each unwind is given the
    // list as it then is.
    if (p.names != nullptr) p.names->objects_changed();
    record_.objects_mapped(pid, load.id, paths);
}

void ChangeObserver::thread_started(int pid, int tid, int creator, std::uint64_t time_ns) {
    record_.thread_started(pid, tid, creator, time_ns);
}

void ChangeObserver::wrote(const StoppedThread& thread, const WriteEvent& write) {
    if (write.object == nullptr || write.writer == nullptr) return;
    const int pid = thread.pid();
    Write w;
    w.pid = pid;
    w.tid = thread.tid();
    w.writer = {write.object->path, write.writer->address, write.writer->function, write.writer->kind,
                write.writer->fast_math_start};
    w.before = write.before;
    w.after = write.after;
    w.blocked = write.blocked;
    w.time_ns = write.time_ns;
    // Only a write that changes something can be half of a set and put
    // back; under --restore that cannot be told from the state in force.
    if (restore_ || write.blocked || !(write.before == write.after)) w.frame = frame_of(thread, *write.writer, pid);
    const MappedObject& object = *write.object;
    const Writer& writer = *write.writer;
    // The callback refers to locals of this call, so it must run before wrote returns; only the
    // chain namer it hands back may be kept.
    record_.wrote(w, [&] {
        Naming n;
        // The writer is known, so the innermost frame is given rather than looked for: its address
        // is relative to the object, and the bias makes it one in the process, as 0x7000000 +
        // 0x540 = 0x7000540.
        n.chain = chain_namer(names(pid).unwind(
            thread, process(pid).objects, ProcessNames::Innermost{object.bias + writer.address, writer.function}));
        n.thread_name = thread_name(pid, thread.tid());
        return n;
    });
}

void ChangeObserver::changed_unseen(const StoppedThread& thread, FloatState last_known, FloatState now,
                                    std::uint64_t since_ns, std::uint64_t time_ns) {
    const int pid = thread.pid();
    record_.changed_unseen(pid, thread.tid(), last_known, now, since_ns, time_ns, [&] {
        Naming n;
        // No writer is known here, so the unwinding gets no innermost frame to start from.
        n.chain = chain_namer(names(pid).unwind(thread, process(pid).objects));
        n.thread_name = thread_name(pid, thread.tid());
        return n;
    });
}

void ChangeObserver::detached(int pid, Detach why, int other, std::uint64_t /*time_ns*/) {
    // Recorded before the lines are named: name_lines takes a process with a detach reason as
    // ended, and only then names the entries that were set and put back each time.
    record_.detached(pid, why, other);
    name_lines(pid);
    processes_.erase(pid);
}

void ChangeObserver::thread_exited(int pid, int tid, std::uint64_t /*time_ns*/) { record_.thread_exited(pid, tid); }

void ChangeObserver::process_exited(int pid, int status, std::uint64_t /*time_ns*/) {
    // The status goes in first for the same reason as in detached: it tells name_lines that no
    // entry of this process can still become a lasting change.
    record_.process_exited(pid, status);
    name_lines(pid);
    processes_.erase(pid);
}

}  // namespace watch
