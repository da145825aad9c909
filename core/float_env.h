// The one control setting both programs run under.
#pragma once

#include <cstdint>

#include "core/control_fields.h"

namespace core {

// Invalid operation, zero divide and overflow unmasked; denormal operand,
// underflow and precision masked; 64-bit significand; round to nearest; affine
// infinity. Units older than the 387 get no denormal-operand mask bit.
inline constexpr auto kPre387FloatSetting =
    static_cast<std::uint16_t>(x87::kInfinityControl.holding("affine") | x87::kPrecisionControl.holding("64 bits") |
                               x87::kRoundingControl.holding("nearest") |
                               x87::kMasks.holding(fault_bit(FaultKind::Underflow) | fault_bit(FaultKind::Precision)));
inline constexpr auto kFloatSetting =
    static_cast<std::uint16_t>(kPre387FloatSetting | x87::kMasks.holding(fault_bit(FaultKind::DenormalOperand)));

// The power of two of the doubling of 1 that overflowed, after
// `doublings_done` doublings that did not: one past the largest power.
constexpr std::int32_t power_that_overflowed(std::int32_t doublings_done) { return doublings_done + 1; }

}  // namespace core
