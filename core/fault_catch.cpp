// How a fault gets back into run_catching_faults.
//
// The SIGFPE handler (core/fault_delivery.cpp) makes sigreturn go on in
// back_to_innermost, on the stack below the frames of the work it
// interrupted; the frame of the innermost run_catching_faults, which saved
// its registers with sigsetjmp and then called the work, is still live above
// them. siglongjmp back into that frame abandons the frames in between, which
// hold no objects with destructors (the work's contract). Nothing in this
// frame changes between sigsetjmp and siglongjmp, and what the caught fault
// was goes through static storage, so no local's value is in doubt after
// the jump.
//
// The signal mask is not saved (sigsetjmp(…, 0)), and siglongjmp then does
// not restore it: by the time back_to_innermost runs, the kernel's sigreturn
// has already put back the mask in force at the fault, which is the one in
// force at sigsetjmp, since the work leaves the mask as it found it. Saving
// it would cost a rt_sigprocmask system call on every call and another on
// every fault, for nothing.
#include "core/fault_catch.h"

#include <setjmp.h>

#include "core/fault_delivery.h"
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
// none runs.
constinit CatchFrame* innermost = nullptr;
constinit CaughtFault last_caught;

void load(const FloatSetting& setting) {
    // Cleared first: a flag still raised that the new word unmasks would
    // fault at the next waiting instruction.
    x87::clear_flags();
    x87::load_control_word(setting.x87_control);
    sse::load_mxcsr(setting.mxcsr);
}

[[noreturn]] void back_to_innermost(unsigned raised_unmasked, std::uintptr_t fault_address) {
    // The unit holds the state sigreturn loaded, the faulting computation's
    // registers with its flags cleared: reset it before anything else runs a
    // float instruction.
    x87::reset_and_load(innermost->caller.x87_control);
    last_caught = {true, static_cast<FaultSet>(raised_unmasked), fault_address};
    siglongjmp(innermost->resume, 1);
}

void leave(const CatchFrame& frame) {
    innermost = frame.outer;
    if (frame.outer == nullptr) send_x87_faults_to(nullptr);
    load(frame.caller);
}

}  // namespace

CaughtFault run_catching_faults(const FloatSetting& setting, void (*work)(void* context), void* context) {
    CatchFrame frame{};
    frame.caller = {x87::control_word(), sse::mxcsr()};
    frame.outer = innermost;
    // cppcheck-suppress danglingLifetime ; leave() puts the outer one back on both ways out of this frame
    innermost = &frame;
    if (frame.outer == nullptr) send_x87_faults_to(back_to_innermost);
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
