// Running a piece of work under a float setting and catching the x87 unit's
// fault, so that the report goes on after it.
#pragma once

#include <cstdint>

#include "core/float_env.h"

namespace report {

// The float unit's two control registers.
struct FloatSetting {
    std::uint16_t x87_control;
    std::uint32_t mxcsr;
};

struct CaughtFault {
    bool faulted = false;
    core::FaultSet raised_unmasked = 0;
    std::uintptr_t instruction = 0;  // the faulting x87 instruction
};

// Clear the unit's flags, load `setting` (MXCSR with every SSE exception
// masked) and run work(context); a fault of the unit ends the work there and
// is returned. Either way the caller's own control word and MXCSR are in
// force again when it returns. work must not hold C++ objects with
// destructors.
CaughtFault run_catching_faults(const FloatSetting& setting, void (*work)(void* context), void* context);

template <class Work> CaughtFault run_catching_faults(const FloatSetting& setting, Work& work) {
    return run_catching_faults(
        setting, [](void* context) { (*static_cast<Work*>(context))(); }, &work);
}

}  // namespace report
