// Direct access to the SSE unit's control and status register (MXCSR): two
// instructions, inline.
#pragma once

#include <cstdint>

namespace core::sse {

inline std::uint32_t mxcsr() {
    std::uint32_t value = 0;
    asm volatile("stmxcsr %[value]" : [value] "=m"(value) : : "memory");
    return value;
}

// Load `value`; the bits above 15 (which the unit does not have) must be clear.
inline void load_mxcsr(std::uint32_t value) { asm volatile("ldmxcsr %[value]" : : [value] "m"(value) : "memory"); }

inline constexpr std::uint32_t kFlushToZero = 0x8000;
inline constexpr std::uint32_t kDenormalsAreZero = 0x0040;
inline constexpr std::uint32_t kAllExceptionMasks = 0x1F80;
inline constexpr std::uint32_t kExceptionFlags = 0x003F;
inline constexpr std::uint32_t kDefinedBits = 0xFFFF;

}  // namespace core::sse
