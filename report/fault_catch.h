// Running a piece of x87 work under a control word and catching the unit's
// fault, so that the report goes on after it.
#pragma once

#include <cstdint>

#include "core/float_env.h"

namespace report {

struct CaughtFault {
    bool happened = false;
    core::FaultSet raised_unmasked = 0;
    std::uintptr_t address = 0;  // the faulting x87 instruction
};

// Reset the unit, load `control` and run work(context); a fault of the unit
// ends the work there and is returned. work must not hold C++ objects with
// destructors.
CaughtFault run_catching_faults(std::uint16_t control, void (*work)(void* context), void* context);

template <class Work> CaughtFault run_catching_faults(std::uint16_t control, Work& work) {
    return run_catching_faults(
        control, [](void* context) { (*static_cast<Work*>(context))(); }, &work);
}

}  // namespace report
