// Delivery of the x87 unit's unmasked exceptions to a program's FaultHook.
#pragma once

#include "core/float_env.h"

namespace core {

// Take over SIGFPE so that an x87 fault ends up in `hook`, called in ordinary
// (not signal) context with the unit reset and `setting` loaded again.
// A SIGFPE that is not an x87 fault (an integer division, or one sent by
// kill) goes on to the disposition found at the first install: a handler
// there is called with it, the default ends the process by SIGFPE. The
// delivery stays installed.
void install_fault_delivery(FaultHook hook, std::uint16_t setting);

// Give SIGFPE back to the disposition it had before install_fault_delivery.
void restore_fault_delivery();

// The raised exceptions that are unmasked, by status and control word; the
// stack fault has no mask of its own and always counts.
constexpr FaultSet unmasked_raised(std::uint16_t status, std::uint16_t control) {
    const unsigned raised = status & 0x3FU;
    const unsigned masked = control & 0x3FU;
    return static_cast<FaultSet>((raised & ~masked) | (status & 0x40U));
}

}  // namespace core
