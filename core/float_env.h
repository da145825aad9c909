// The exception conditions of the x87 unit and the one control setting
// both programs run under.
#pragma once

#include <cstdint>

#include "core/float_format.h"

namespace core {

// Exception conditions, numbered by their bit in the unit's status word.
enum class FaultKind : std::uint8_t {
    InvalidOperation = 0,
    DenormalOperand = 1,
    ZeroDivide = 2,
    Overflow = 3,
    Underflow = 4,
    Precision = 5,
    StackFault = 6,
};

// A set of FaultKind, bit n standing for FaultKind n.
using FaultSet = std::uint8_t;

constexpr FaultSet fault_bit(FaultKind kind) { return static_cast<FaultSet>(1U << static_cast<unsigned>(kind)); }

// Lowest raised condition of a non-empty set; this is the one a fault is reported by.
constexpr FaultKind lowest_fault(FaultSet set) {
    unsigned bit = 0;
    while (bit < 6 && (set & (1U << bit)) == 0) ++bit;
    return static_cast<FaultKind>(bit);
}

// Invalid operation, zero divide and overflow unmasked; denormal operand,
// underflow and precision masked; 64-bit significand; round to nearest; affine
// infinity. Units older than the 387 get no denormal-operand mask bit.
inline constexpr std::uint16_t kFloatSetting = 0x1332;
inline constexpr std::uint16_t kPre387FloatSetting = 0x1330;

// The power of two of the doubling of 1 that overflowed, after
// `doublings_done` doublings that did not: one past the largest power.
constexpr std::int32_t power_that_overflowed(std::int32_t doublings_done) { return doublings_done + 1; }

// The result of a search: the step count and the last value before the stop;
// ended is false when the search ran into its bound without stopping.
template <class T> struct SearchOutcome {
    std::int32_t count;
    T previous;
    bool ended = true;
};

}  // namespace core
