// The decision, at a watched system call a traced thread is about to make,
// to stop watching its process first: an exec of a set-user-ID or
// set-group-ID program that limwatch may not trace with privilege, a trace
// by another tracer, a thread that no tracer may follow. Pure: the system
// call's number and arguments and the facts of the file it names come in as
// values, so that a table tests it.
#pragma once

#include <cstdint>
#include <optional>

#include "watch/code_map.h"
#include "watch/trace_events.h"

namespace watch {

enum class WatchedCall : std::uint8_t { Exec, ExecAt, Ptrace, Clone, Clone3, Other };

// The system call by its number in the calling thread's class.
WatchedCall watched_call(ElfClass elf_class, std::uint64_t number);

// The file an exec names, as the tracer found it.
struct ExecFile {
    bool found = false;
    unsigned mode = 0;               // st_mode
    bool nosuid_mount = false;       // on a file system mounted nosuid
    bool file_capabilities = false;  // it has a security.capability attribute
};

// The exec runs with more privilege than its caller had: set-user-ID, or
// set-group-ID with group execution (without it the bit marks mandatory
// locking), where the mount lets either count; or file capabilities.
bool exec_gains_privilege(const ExecFile& file);

// What ptrace's request asks: nothing of limwatch's, the caller to be
// traced by its parent, or `pid` to be traced by the caller.
enum class PtraceAsk : std::uint8_t { Nothing, TraceMe, TraceOther };
PtraceAsk ptrace_ask(std::uint64_t request);

// CLONE_UNTRACED in a clone's flags: the new thread is never traced, and an
// int3 it meets would end its whole process.
bool clone_untraced(std::uint64_t flags);

// At an exec: leave the process when the file gains privilege that the
// kernel would drop under a tracer without CAP_SYS_PTRACE.
std::optional<Detach> at_exec(const ExecFile& file, bool tracer_has_privilege);

}  // namespace watch
