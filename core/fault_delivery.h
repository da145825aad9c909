// Delivery of the x87 unit's unmasked exceptions: the SIGFPE side of
// run_catching_faults (core/fault_catch.h), its one user.
#pragma once

#include "core/fault_context.h"
#include "core/float_env.h"

namespace core {

// From here on an x87 fault goes on in `entry` (see resume_in in
// core/fault_context.h): on the interrupted thread's stack, after sigreturn
// has restored the signal mask that was in force at the fault, outside signal
// context, with the raised unmasked set and the faulting instruction's
// address. nullptr: x87 faults are no longer taken; the signal owner
// (core/signals.h) then ends the process by their SIGFPE, as it does every
// SIGFPE not taken. The first call with an entry installs the signal owner.
void send_x87_faults_to(FaultEntry entry);

// The raised exceptions that are unmasked, by status and control word; the
// stack fault has no mask of its own and always counts.
constexpr FaultSet unmasked_raised(std::uint16_t status, std::uint16_t control) {
    const unsigned raised = status & 0x3FU;
    const unsigned masked = control & 0x3FU;
    return static_cast<FaultSet>((raised & ~masked) | (status & 0x40U));
}

}  // namespace core
