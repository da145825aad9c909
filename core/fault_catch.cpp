// run_catching_faults, and the whole way of an x87 fault back into it once
// the signal owner's handler has it:
//
// 1. The unit raises SIGFPE when a waiting x87 instruction finds an unmasked
//    exception pending. The signal owner (core/signals.cpp) hands every
//    SIGFPE to take_x87_fault, the fault dispatch that the first call
//    registers.
// 2. take_x87_fault takes it only while a call runs and only when it is an
//    x87 fault: from a float instruction (si_code FPE_FLT*, never
//    FPE_INTDIV or FPE_INTOVF), with the unit's error summary set in the
//    saved state. A signal sent by a process (si_code <= 0) is never one,
//    whatever the unit holds. What it does not take ends the process by its
//    SIGFPE (the signal owner's rule).
// 3. Returning from the handler would re-run the faulting instruction and
//    fault again forever. Instead take_x87_fault clears the pending
//    exceptions in the saved state and rewrites the saved context so that
//    sigreturn "calls" back_to_innermost on the interrupted stack, below the
//    frames of the work it interrupted (core/fault_context.h; the layout of
//    the context is in one file per architecture). The kernel's sigreturn
//    then puts back the signal mask in force at the fault, and
//    back_to_innermost runs in place of the interrupted computation, outside
//    signal context.
// 4. back_to_innermost resets the unit, notes the fault and jumps into the
//    innermost run_catching_faults, which returns it.
//
// The frame of the innermost call, which saved its registers with sigsetjmp
// and then called the work, is still live above the abandoned frames.
// siglongjmp back into it abandons the frames in between, which hold no
// objects with destructors (the work's contract). Nothing in that frame
// changes between sigsetjmp and siglongjmp, and what the caught fault was
// goes through static storage, so no local's value is in doubt after the
// jump.
//
// The signal mask is not saved (sigsetjmp(…, 0)), and siglongjmp then does
// not restore it: by the time back_to_innermost runs, the kernel's sigreturn
// has already put back the mask in force at the fault, which is the one in
// force at sigsetjmp, since the work leaves the mask as it found it. Saving
// it would cost a rt_sigprocmask system call on every call and another on
// every fault, for nothing.
#include "core/fault_catch.h"

#include <setjmp.h>
#include <atomic>
#include <csignal>

#include "core/fault_context.h"
#include "core/signals.h"
#include "core/sse.h"
#include "core/x87.h"

namespace core {
namespace {

struct CatchFrame {
    sigjmp_buf resume;
    FloatSetting caller;
    CatchFrame* outer;
};

// The innermost call running, where a fault goes back to; nullptr when
// none runs. The handler reads it in the thread that wrote it: relaxed
// loads and stores, in the order the signal fences keep, are all it needs.
constinit std::atomic<CatchFrame*> innermost{nullptr};
constinit CaughtFault last_caught;
constinit bool dispatch_set = false;

void load(const FloatSetting& setting) {
    // Cleared first: a flag still raised that the new word unmasks would
    // fault at the next waiting instruction.
    x87::clear_flags();
    x87::load_control_word(setting.x87_control);
    sse::load_mxcsr(setting.mxcsr);
}

[[noreturn]] void back_to_innermost(unsigned raised_unmasked, std::uintptr_t fault_address) {
    CatchFrame* frame = innermost.load(std::memory_order_relaxed);
    // The unit holds the state sigreturn loaded, the faulting computation's
    // registers with its flags cleared: reset it before anything else runs a
    // float instruction.
    x87::reset_and_load(frame->caller.x87_control);
    last_caught = {true, static_cast<FaultSet>(raised_unmasked), fault_address};
    siglongjmp(frame->resume, 1);
}

bool take_x87_fault(const siginfo_t* info, void* context) {
    SavedX87 saved{};
    const bool x87_fault = innermost.load(std::memory_order_relaxed) != nullptr && info != nullptr &&
                           info->si_code > 0 && info->si_code != FPE_INTDIV && info->si_code != FPE_INTOVF &&
                           read_saved_x87(context, saved) && x87::kErrorSummary.in(saved.status) != 0;
    if (!x87_fault) return false;
    clear_saved_x87(context);
    resume_in(context, back_to_innermost, unmasked_raised(saved.status, saved.control), saved.instruction);
    return true;
}

void set_innermost(CatchFrame* frame) {
    innermost.store(frame, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void leave(const CatchFrame& frame) {
    set_innermost(frame.outer);
    load(frame.caller);
}

}  // namespace

CaughtFault run_catching_faults(const FloatSetting& setting, void (*work)(void* context), void* context) {
    if (!dispatch_set) {
        dispatch_set = true;
        signals::install();
        signals::set_fault_dispatch(take_x87_fault);
    }
    CatchFrame frame{};
    frame.caller = {x87::control_word(), sse::mxcsr()};
    frame.outer = innermost.load(std::memory_order_relaxed);
    // cppcheck-suppress danglingLifetime ; leave() puts the outer one back on both ways out of this frame
    set_innermost(&frame);
    load({setting.x87_control, (setting.mxcsr | sse::kAllExceptionMasks) & ~sse::kExceptionFlags});
    if (sigsetjmp(frame.resume, 0) != 0) {
        leave(frame);
        return last_caught;
    }
    // The compiler cannot move float arithmetic of a function it cannot see
    // across the loads of the setting; hiding the pointer's value makes work
    // such a function, whatever is inlined.
    asm volatile("" : "+r"(work) : : "memory");
    work(context);
    // An exception the work's last x87 instruction raised is pending until
    // a waiting instruction: take it here, inside the call, before the flags
    // are cleared.
    asm volatile("fwait" : : : "memory");
    leave(frame);
    return {};
}

}  // namespace core
