// The one way to run float work and get back from an x87 fault in it.
#pragma once

#include <cstdint>

#include "core/float_env.h"

namespace core {

// The float unit's two control registers.
struct FloatSetting {
    std::uint16_t x87_control;
    std::uint32_t mxcsr;
};

// What a run under run_catching_faults met.
struct CaughtFault {
    bool faulted = false;
    FaultSet raised_unmasked = 0;
    std::uintptr_t instruction = 0;  // absolute address of the faulting x87 instruction
};

// Clear the unit's flags, load `setting` (MXCSR with every SSE exception
// masked: SSE faults are not delivered), run work(context); an x87 fault ends
// the work there and is returned. Either way the caller's own x87 control
// word and MXCSR are back in force when it returns, with the x87 flags
// cleared: a setting other than the caller's is in force only inside this
// call. Calls may nest; a fault returns from the innermost. An x87 fault
// while no call is running is not taken: the SIGFPE ends the process (see
// core/signals.h).
//
// A fault abandons the frames of work without unwinding them: work must not
// hold C++ objects with non-trivial destructors across anything that can
// fault, and passes what it computed through memory it was given (context),
// which holds what it had stored before the fault. It must leave the signal
// mask as it found it.
CaughtFault run_catching_faults(const FloatSetting& setting, void (*work)(void* context), void* context);

// The raised exceptions that are unmasked, by the status and control words
// saved at a fault; the stack fault has no mask of its own and always counts.
constexpr FaultSet unmasked_raised(std::uint16_t status, std::uint16_t control) {
    const unsigned raised = x87::kFlags.in(status);
    const unsigned masked = x87::kMasks.in(control);
    return static_cast<FaultSet>((raised & ~masked) | (status & x87::kStackFault.mask()));
}

template <class Work> CaughtFault run_catching_faults(const FloatSetting& setting, Work& work) {
    return run_catching_faults(
        setting, [](void* context) { (*static_cast<Work*>(context))(); }, &work);
}

}  // namespace core
