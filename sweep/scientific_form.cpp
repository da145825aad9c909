// All arithmetic here is extended precision on the x87 unit (long double).
#include "sweep/scientific_form.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/float_format.h"

namespace sweep {
namespace {

// 5 * 10^-(k+1): half a unit in the k-th digit after the point.
constexpr long double kHalfUnit[21] = {5e-1L,  5e-2L,  5e-3L,  5e-4L,  5e-5L,  5e-6L,  5e-7L,
                                       5e-8L,  5e-9L,  5e-10L, 5e-11L, 5e-12L, 5e-13L, 5e-14L,
                                       5e-15L, 5e-16L, 5e-17L, 5e-18L, 5e-19L, 5e-20L, 5e-21L};

// 10^n by binary powering, 0 <= n < 8192. The square is formed only while
// bits remain, so the largest one needed (10^4096) is the largest formed.
long double power_of_ten(int n) {
    long double result = 1;
    long double square = 10;
    for (;;) {
        if ((n & 1) != 0) result *= square;
        n >>= 1;
        if (n == 0) return result;
        square *= square;
    }
}

}  // namespace

std::size_t scientific_form(long double value, int precision, char* out) {
    if (precision <= 0) precision = 6;
    if (precision > 20) precision = 20;
    char* p = out;
    const bool negative = value < 0 || (value == 0 && std::signbit(value));
    long double x = negative ? -value : value;
    int e = 0;
    if (x != 0) {
        e = core::binary_exponent(x) * 2466 / 8192;  // truncates toward zero
        if (e > 0) {
            x /= power_of_ten(e);
        } else if (e < 0) {
            int down = -e;
            if (down > core::kLargestDecimalExponent) {
                // Only subnormals get here; scale in two steps that stay in range.
                x *= power_of_ten(4096);
                down -= 4096;
            }
            x *= power_of_ten(down);
        }
        // For negative binary exponents the estimate, truncated toward zero,
        // can be up to two too high: scale up until the first digit is not 0.
        while (x < 1) {
            x *= 10;
            --e;
        }
        x += kHalfUnit[precision];
        if (x >= 10) {
            x /= 10;
            ++e;
        }
    }
    if (negative) *p++ = '-';
    int digit = static_cast<int>(x);
    *p++ = static_cast<char>('0' + digit);
    char* point = p;
    *p++ = '.';
    for (int i = 0; i < precision; ++i) {
        x = (x - digit) * 10;
        digit = static_cast<int>(x);
        *p++ = static_cast<char>('0' + digit);
    }
    while (p[-1] == '0') --p;
    if (p - 1 == point) --p;
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    const int magnitude = e < 0 ? -e : e;
    if (magnitude >= 1000) *p++ = static_cast<char>('0' + magnitude / 1000);
    if (magnitude >= 100) *p++ = static_cast<char>('0' + magnitude / 100 % 10);
    *p++ = static_cast<char>('0' + magnitude / 10 % 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
    return static_cast<std::size_t>(p - out);
}

}  // namespace sweep
