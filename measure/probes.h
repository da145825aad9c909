// What limreport's properties are judged by, beyond the limits of its three
// units: each measured inside run_catching_faults, as the limits are.
#pragma once

#include <cstdint>

#include "measure/limits.h"

namespace measure {

struct Probes {
    std::uint16_t kept_read_back;            // kFloatSetting loaded and read back
    Limit extended_epsilon_at[3];            // under precision control 24, 53, 64 bits
    double x87_rounded[4][2];                // 1 + 3·2^-54 and −(1 + 3·2^-54) in double, per rounding control
    double sse_rounded[4][2];                // the same on SSE
    Limit sse_smallest_subnormal[2];         // single, double under MXCSR 0x1F80
    Limit sse_double_x0_flush_to_zero;       // under FTZ
    Limit sse_double_x0_denormals_are_zero;  // under DAZ
};

Probes measure_probes();

}  // namespace measure
