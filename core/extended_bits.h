// The fields of an 80-bit extended value.
#pragma once

#include <cstdint>
#include <cstring>

namespace core {

// The largest n for which 10^n is inside the extended range (10^4932 is
// about 0.84 times the largest extended value).
inline constexpr int kLargestDecimalExponent = 4932;

// Unbiased binary exponent of a positive finite value: the biased exponent
// field minus 16383, or for a subnormal (field 0) the exponent of its leading bit.
inline int binary_exponent(long double x) {
    unsigned char bytes[sizeof(long double)];
    std::memcpy(bytes, &x, sizeof bytes);
    const int biased = (bytes[8] | (bytes[9] << 8)) & 0x7FFF;
    if (biased != 0) return biased - 16383;
    std::uint64_t significand = 0;
    std::memcpy(&significand, bytes, sizeof significand);
    int leading = 63;
    while (leading > 0 && (significand >> leading) == 0) --leading;
    return -16382 - (63 - leading);
}

}  // namespace core
