// SIGFPE handling for x87 faults.
//
// The kernel raises SIGFPE when a waiting x87 instruction finds an unmasked
// exception pending. Returning from the handler would re-run that instruction
// and fault again forever, and siglongjmp needs a live frame to jump to, which
// a program's hook does not have. Instead the handler rewrites the interrupted
// context so that sigreturn "calls" fault_trampoline on the interrupted stack
// (core/fault_context.h says how, per architecture):
// the kernel then restores the signal mask as it was before the fault, and the
// hook runs in place of the interrupted computation, outside signal context,
// free to do console I/O and to wait for keys. The interrupted frames are
// never resumed and never unwound; the hook ends the process.
#include "core/fault_delivery.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "core/fault_context.h"
#include "core/signals.h"
#include "core/x87.h"

namespace core {
namespace {

constinit FaultHook program_hook = nullptr;
constinit std::uint16_t setting_to_reload = kFloatSetting;

[[noreturn]] void fault_trampoline(unsigned raised_unmasked, std::uintptr_t fault_address) {
    // Linux restores the float state saved at the fault (or a fresh one);
    // either way reset the unit and reload the program's setting before
    // anything else runs a float instruction.
    x87::reset_and_load(setting_to_reload);
    program_hook(static_cast<FaultSet>(raised_unmasked), fault_address);
    std::abort();  // a hook that returns is a programming error
}

// An x87 fault comes from a float instruction (si_code FPE_FLT*, never
// FPE_INTDIV or FPE_INTOVF) with the unit's error summary set. A signal sent
// by a process (si_code <= 0) is never one, whatever the unit holds.
bool take_x87_fault(const siginfo_t* info, void* context) {
    constexpr std::uint16_t kErrorSummary = 0x80;
    SavedX87 saved{};
    const bool x87_fault = program_hook != nullptr && info != nullptr && info->si_code > 0 &&
                           info->si_code != FPE_INTDIV && info->si_code != FPE_INTOVF &&
                           read_saved_x87(context, saved) && (saved.status & kErrorSummary) != 0;
    if (!x87_fault) return false;
    clear_saved_x87(context);
    resume_in(context, fault_trampoline, unmasked_raised(saved.status, saved.control), saved.instruction);
    return true;
}

}  // namespace

FaultHook install_fault_delivery(FaultHook hook, std::uint16_t setting) {
    const FaultHook previous = program_hook;
    program_hook = hook;
    setting_to_reload = setting;
    signals::install();
    signals::set_fault_dispatch(take_x87_fault);
    return previous;
}

void restore_fault_delivery() {
    signals::set_fault_dispatch(nullptr);
    program_hook = nullptr;
}

}  // namespace core
