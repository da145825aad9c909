// SIGFPE handling for x87 faults.
//
// The kernel raises SIGFPE when a waiting x87 instruction finds an unmasked
// exception pending. Returning from the handler would re-run that instruction
// and fault again forever. Instead the handler rewrites the interrupted
// context so that sigreturn "calls" the entry on the interrupted stack
// (core/fault_context.h says how, per architecture): the kernel then
// restores the signal mask as it was before the fault, and the entry runs in
// place of the interrupted computation, outside signal context. The
// interrupted frames are never resumed; the entry jumps past them.
#include "core/fault_delivery.h"

#include <atomic>
#include <csignal>
#include <cstdint>

#include "core/signals.h"

namespace core {
namespace {

constinit std::atomic<FaultEntry> fault_entry{nullptr};
constinit bool dispatch_set = false;

// An x87 fault comes from a float instruction (si_code FPE_FLT*, never
// FPE_INTDIV or FPE_INTOVF) with the unit's error summary set. A signal sent
// by a process (si_code <= 0) is never one, whatever the unit holds.
bool take_x87_fault(const siginfo_t* info, void* context) {
    constexpr std::uint16_t kErrorSummary = 0x80;
    const FaultEntry entry = fault_entry.load(std::memory_order_relaxed);
    SavedX87 saved{};
    const bool x87_fault = entry != nullptr && info != nullptr && info->si_code > 0 && info->si_code != FPE_INTDIV &&
                           info->si_code != FPE_INTOVF && read_saved_x87(context, saved) &&
                           (saved.status & kErrorSummary) != 0;
    if (!x87_fault) return false;
    clear_saved_x87(context);
    resume_in(context, entry, unmasked_raised(saved.status, saved.control), saved.instruction);
    return true;
}

}  // namespace

void send_x87_faults_to(FaultEntry entry) {
    // The handler reads the entry in the thread that wrote it: a signal
    // fence is all the order it needs.
    fault_entry.store(entry, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (entry != nullptr && !dispatch_set) {
        dispatch_set = true;
        signals::install();
        signals::set_fault_dispatch(take_x87_fault);
    }
}

}  // namespace core
