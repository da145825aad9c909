// What an int3 does to the mask of a thread that blocks SIGTRAP, and how
// the tracer puts it back. The kernel forces the trap's SIGTRAP
// (force_sig_info_to_task): where the thread blocks it, the kernel unblocks
// it in that thread's mask, and where SIGTRAP is blocked or ignored it also
// sets its disposition to the default for the whole process. The mask is
// put back with PTRACE_SETSIGMASK where it shows that SIGTRAP was blocked:
// a thread that blocks every other signal a program can block (a thread
// pool's worker) had blocked SIGTRAP too. What stays: a thread that blocked
// SIGTRAP alone, or with only some other signals, keeps it unblocked; and a
// SIGTRAP handler or SIG_IGN the program had set is the default afterwards
// (the tracer has no request that sets another process's disposition).
#pragma once

#include <cstdint>

namespace watch {

// Bit n-1 of a kernel sigset_t is signal n.
constexpr std::uint64_t signal_bit(int signo) { return std::uint64_t{1} << (signo - 1); }

// Signals no mask holds (SIGKILL, SIGSTOP) and the two glibc keeps for
// itself (32 and 33: thread cancellation and set*id), which
// pthread_sigmask and sigprocmask never block.
inline constexpr std::uint64_t kNeverBlocked = signal_bit(9) | signal_bit(19) | signal_bit(32) | signal_bit(33);
inline constexpr std::uint64_t kTrapBit = signal_bit(5);

// The mask as it was before the int3, from the mask after it.
constexpr std::uint64_t mask_before_trap(std::uint64_t after) {
    const bool all_but_trap = ((after | kNeverBlocked | kTrapBit) == ~std::uint64_t{0}) && (after & kTrapBit) == 0;
    return all_but_trap ? after | kTrapBit : after;
}

}  // namespace watch
