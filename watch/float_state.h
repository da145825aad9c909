// The float state limwatch watches: the x87 control word and the control
// bits of MXCSR.
#pragma once

#include <cstdint>

#include "core/sse.h"
#include "core/x87.h"

namespace watch {

struct FloatState {
    std::uint16_t x87_control;
    std::uint16_t mxcsr;  // without the exception flags, which every computation may set
};

constexpr bool operator==(FloatState a, FloatState b) { return a.x87_control == b.x87_control && a.mxcsr == b.mxcsr; }

// What the kernel gives every process at exec: x87 precision 64 bits,
// rounding to nearest and every exception masked; MXCSR with every
// exception masked, rounding to nearest, FTZ and DAZ off.
inline constexpr FloatState kExecState{core::x87::kResetControlWord, core::sse::kAllExceptionMasks};

}  // namespace watch
