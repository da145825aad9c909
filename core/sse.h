// Direct access to the SSE unit's control and status register (MXCSR): two
// instructions, inline.
#pragma once

#include <cstdint>

#include "core/control_fields.h"

namespace core::sse {

inline std::uint32_t mxcsr() {
    std::uint32_t value = 0;
    asm volatile("stmxcsr %[value]" : [value] "=m"(value) : : "memory");
    return value;
}

// Load `value`; the bits above 15 (which the unit does not have) must be clear.
inline void load_mxcsr(std::uint32_t value) { asm volatile("ldmxcsr %[value]" : : [value] "m"(value) : "memory"); }

inline constexpr std::uint32_t kFlushToZero = kFlushToZeroField.bits.mask();
inline constexpr std::uint32_t kDenormalsAreZero = kDenormalsAreZeroField.bits.mask();
inline constexpr std::uint32_t kAllExceptionMasks = kMasks.mask();
inline constexpr std::uint32_t kExceptionFlags = kFlags.mask();
inline constexpr std::uint32_t kDefinedBits = kDefined.mask();

}  // namespace core::sse
