// limreport's catching of faults is core's (core/fault_catch.h): `control`
// with the MXCSR in force.
#include "report/fault_catch.h"

#include "core/fault_catch.h"
#include "core/sse.h"

namespace report {

CaughtFault run_catching_faults(std::uint16_t control, void (*work)(void* context), void* context) {
    const core::CaughtFault fault = core::run_catching_faults({control, core::sse::mxcsr()}, work, context);
    return {fault.faulted, fault.raised_unmasked, fault.instruction};
}

}  // namespace report
