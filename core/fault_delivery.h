// Delivery of the x87 unit's unmasked exceptions to a program's FaultHook.
#pragma once

#include "core/float_env.h"

namespace core {

// Send the x87 unit's faults to `hook`, called in ordinary (not signal)
// context with the unit reset and `setting` loaded again. The signal owner
// (core/signals.h) gives this delivery every SIGFPE; one that is not an x87
// fault (an integer division, or one sent by kill) ends the process as every
// ending signal does. Installing again only changes the hook and setting.
// Returns the hook installed before, or nullptr.
FaultHook install_fault_delivery(FaultHook hook, std::uint16_t setting);

// x87 faults are no longer taken: from here on a SIGFPE ends the process.
void restore_fault_delivery();

// The raised exceptions that are unmasked, by status and control word; the
// stack fault has no mask of its own and always counts.
constexpr FaultSet unmasked_raised(std::uint16_t status, std::uint16_t control) {
    const unsigned raised = status & 0x3FU;
    const unsigned masked = control & 0x3FU;
    return static_cast<FaultSet>((raised & ~masked) | (status & 0x40U));
}

}  // namespace core
