// The fields of the x87 control word and of MXCSR, decoded: pure, for the
// report and its tests.
#pragma once

#include <cstdint>
#include <string>

namespace report {

// The exception masks in the order of their bits (x87 bits 0-5, MXCSR 7-12).
inline constexpr const char* kExceptionNames[6] = {"invalid",  "denormal",  "zero_divide",
                                                   "overflow", "underflow", "precision"};

struct X87Fields {
    int precision_bits;    // 24, 53 or 64; 0 for the reserved value
    const char* rounding;  // "nearest", "down", "up", "toward_zero"
    unsigned masks;        // bit n: exception n masked
};

struct SseFields {
    bool flush_to_zero;
    bool denormals_are_zero;
    const char* rounding;
    unsigned masks;
};

X87Fields decode_x87(std::uint16_t control);
SseFields decode_sse(std::uint32_t mxcsr);

// "invalid zero_divide overflow": the names of the exceptions in `masks`
// (masked = true) or not in them (masked = false), or "none".
std::string exception_list(unsigned masks, bool masked);

}  // namespace report
