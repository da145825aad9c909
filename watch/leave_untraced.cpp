/*
 * Classifies a system call number through a table chosen by ELF class, and judges the exec, ptrace
 * and clone cases from plain values alone; the functions share nothing but constants, so they can
 * be called in any order.
 */
#include "watch/leave_untraced.h"

#include <sys/stat.h>

namespace watch {
namespace {

constexpr std::uint64_t kCloneUntraced = 0x00800000;
// ptrace(2)'s requests that begin a trace.
constexpr std::uint64_t kTraceMe = 0;
constexpr std::uint64_t kAttach = 16;
constexpr std::uint64_t kSeize = 0x4206;

struct Numbers {
    std::uint64_t execve, execveat, ptrace, clone, clone3;
};
// From the kernel's syscall tables (arch/x86/entry/syscalls).
constexpr Numbers kNumbers64{59, 322, 101, 56, 435};
constexpr Numbers kNumbers32{11, 358, 26, 120, 435};

}  // namespace

WatchedCall watched_call(ElfClass elf_class, std::uint64_t number) {
    // The same number means different calls in the two classes: 11 is Exec for a 32-bit caller but
    // Other for Elf64, where Exec is 59.
    const Numbers& n = elf_class == ElfClass::Elf64 ? kNumbers64 : kNumbers32;
    if (number == n.execve) return WatchedCall::Exec;
    if (number == n.execveat) return WatchedCall::ExecAt;
    if (number == n.ptrace) return WatchedCall::Ptrace;
    if (number == n.clone) return WatchedCall::Clone;
    if (number == n.clone3) return WatchedCall::Clone3;
    return WatchedCall::Other;
}

bool exec_gains_privilege(const ExecFile& file) {
    // A file that was not found gains nothing, so at_exec lets its exec go on being watched.
    if (!file.found || !S_ISREG(file.mode)) return false;
    if (file.file_capabilities) return true;
    if (file.nosuid_mount) return false;
    const bool set_user = (file.mode & S_ISUID) != 0;
    // Both bits must be set: mode 02755 passes, while 02745 leaves only S_ISGID after the mask and
    // fails.
    const bool set_group = (file.mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
    return set_user || set_group;
}

PtraceAsk ptrace_ask(std::uint64_t request) {
    if (request == kTraceMe) return PtraceAsk::TraceMe;
    if (request == kAttach || request == kSeize) return PtraceAsk::TraceOther;
    return PtraceAsk::Nothing;
}

bool clone_untraced(std::uint64_t flags) { return (flags & kCloneUntraced) != 0; }

std::optional<Detach> at_exec(const ExecFile& file, bool tracer_has_privilege) {
    if (exec_gains_privilege(file) && !tracer_has_privilege) return Detach::SetId;
    return std::nullopt;
}

}  // namespace watch
