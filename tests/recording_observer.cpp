/*
 * Turns each event reported about a watched program into one line of text on the descriptor `fd_`,
 * so that a run can be compared as plain text. Each callback builds its line from a leading
 * keyword, the ids and the details, and hands it to `line`, which adds the newline and writes it.
 * The helpers above the callbacks give float states, paths and enumerators a fixed spelling. Times
 * are left out, since they would differ from run to run.
 */
#include "tests/recording_observer.h"

#include <sys/wait.h>
#include <cstdio>

#include "core/system_calls.h"

namespace tests {
namespace {

// `digits` is a minimum width: 0x37F with 4 gives "037F", while a wider value keeps all its
// digits. An `unsigned` of 32 bits needs at most 8, well within the buffer.
std::string hex(unsigned value, int digits) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// The x87 control word comes first, then MXCSR, as in "037F/1F80".
std::string state(watch::FloatState s) { return hex(s.x87_control, 4) + "/" + hex(s.mxcsr, 4); }

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// With no `default`, a compiler that checks switches can point out an enumerator added later; "?"
// is left for values outside the list.
const char* detach_name(watch::Detach why) {
    switch (why) {
    case watch::Detach::SetId: return "set-id";
    case watch::Detach::OwnTracer: return "own-tracer";
    case watch::Detach::Untraced: return "untraced";
    case watch::Detach::OtherClass: return "other-class";
    }
    return "?";
}

const char* start_name(watch::ProcessStart how) {
    switch (how) {
    case watch::ProcessStart::Command: return "command";
    case watch::ProcessStart::Fork: return "fork";
    case watch::ProcessStart::Vfork: return "vfork";
    case watch::ProcessStart::Clone: return "clone";
    }
    return "?";
}

}  // namespace

void RecordingObserver::line(const std::string& text) const {
    // Joined first, so that text and newline go to `write_all` in one call.
    const std::string with_end = text + "\n";
    (void)core::sys::write_all(fd_, with_end.data(), with_end.size());
}

void RecordingObserver::process_started(int pid, int parent, watch::ProcessStart how, std::uint64_t /*time_ns*/) {
    line("process " + std::to_string(pid) + " parent " + std::to_string(parent) + " " + start_name(how));
}

void RecordingObserver::exec(int pid, const std::vector<std::string>& argv, const std::string& file,
                             watch::ElfClass elf_class, std::uint64_t /*time_ns*/) {
    std::string text =
        "exec " + std::to_string(pid) + " " + file + (elf_class == watch::ElfClass::Elf64 ? " 64" : " 32");
    for (const std::string& a : argv) text += " " + a;
    line(text);
}

void RecordingObserver::objects_mapped(int pid, const watch::LoadEvent& load) {
    std::string text = "mapped " + std::to_string(pid) + " load " + std::to_string(load.id);
    for (const auto& o : load.added) text += " " + base_name(o->path) + (o->code == nullptr ? "(unread)" : "");
    line(text);
}

void RecordingObserver::thread_started(int pid, int tid, int creator, std::uint64_t /*time_ns*/) {
    line("thread " + std::to_string(pid) + " " + std::to_string(tid) + " creator " + std::to_string(creator));
}

void RecordingObserver::wrote(const watch::StoppedThread& thread, const watch::WriteEvent& write) {
    // Stays "?" unless both the object and the writing instruction are known. Otherwise an address
    // of 0x1139 in /tmp/libfast.so gives "libfast.so+0x1139" and the mnemonic.
    std::string where = "?";
    if (write.object != nullptr && write.writer != nullptr) {
        char offset[32];
        (void)std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(write.writer->address));
        where = base_name(write.object->path) + offset + " " + watch::writer_mnemonic(write.writer->kind);
    }
    line("wrote " + std::to_string(thread.pid()) + " " + std::to_string(thread.tid()) + " " + where + " " +
         state(write.before) + " -> " + state(write.after) + (write.blocked ? " blocked" : ""));
}

void RecordingObserver::changed_unseen(const watch::StoppedThread& thread, watch::FloatState last_known,
                                       watch::FloatState now, std::uint64_t /*since_ns*/, std::uint64_t /*time_ns*/) {
    line("unseen " + std::to_string(thread.pid()) + " " + std::to_string(thread.tid()) + " " + state(last_known) +
         " -> " + state(now));
}

void RecordingObserver::detached(int pid, watch::Detach why, int other, std::uint64_t /*time_ns*/) {
    line("detached " + std::to_string(pid) + " " + detach_name(why) + " " + std::to_string(other));
}

void RecordingObserver::thread_exited(int pid, int tid, std::uint64_t /*time_ns*/) {
    line("thread-exit " + std::to_string(pid) + " " + std::to_string(tid));
}

void RecordingObserver::process_exited(int pid, int status, std::uint64_t /*time_ns*/) {
    // `status` is the raw wait status, not an exit code: on Linux 256 prints "status 1", and 139
    // (signal 11 plus the core bit, 128) prints "signal 11 core".
    const std::string end = WIFSIGNALED(status)
                                ? "signal " + std::to_string(WTERMSIG(status)) + (WCOREDUMP(status) ? " core" : "")
                                : "status " + std::to_string(WEXITSTATUS(status));
    line("exit " + std::to_string(pid) + " " + end);
}

}  // namespace tests
