// The one use of core's fault delivery in limreport.
//
// Why jumping out of the hook is sound: core's delivery does not run the
// hook in the signal handler. The handler rewrites the interrupted context so
// that the kernel's sigreturn "calls" the hook on the interrupted thread's
// stack, below the frames of the interrupted search, with the signal mask as
// it was before the fault and the unit reset with the setting reloaded. The
// hook therefore runs in ordinary context, and the frame of
// run_catching_faults, which called sigsetjmp and then the work, is still
// live above it. siglongjmp back into that frame abandons the frames in
// between: those of the work and of the searches, which hold no C++ objects
// with destructors (the searches' variables are plain floats and integers,
// the work a lambda with references), so nothing is left undestroyed. The
// variables those frames wrote live in the caller's memory, not in this
// frame, so no local here is changed between sigsetjmp and siglongjmp.
#include "report/fault_catch.h"

#include <setjmp.h>

#include "core/fault_delivery.h"
#include "core/sse.h"
#include "core/x87.h"

namespace report {
namespace {

sigjmp_buf resume_point;
CaughtFault caught;

[[noreturn]] void resume_after_fault(core::FaultSet raised_unmasked, std::uintptr_t fault_address) {
    caught = {true, raised_unmasked, fault_address};
    siglongjmp(resume_point, 1);
}

}  // namespace

CaughtFault run_catching_faults(const FloatSetting& setting, void (*work)(void* context), void* context) {
    static FloatSetting callers;
    callers = {core::x87::control_word(), core::sse::mxcsr()};
    // Installing again only changes the setting reloaded after a fault.
    core::install_fault_delivery(resume_after_fault, setting.x87_control);
    caught = {};
    core::sse::load_mxcsr(setting.mxcsr | core::sse::kAllExceptionMasks);
    core::x87::reset_and_load(setting.x87_control);
    if (sigsetjmp(resume_point, 1) == 0) work(context);
    core::x87::reset_and_load(callers.x87_control);
    core::sse::load_mxcsr(callers.mxcsr);
    return caught;
}

}  // namespace report
