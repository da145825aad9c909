#include "pick/number_forms.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/float_format.h"
#include "core/x87.h"
#include "pick/decimal_powers.h"

namespace pick {
namespace {

// v * 10^n as one factor: 10^4096 first when |n| exceeds 4096, then the
// powers 10^(8 * 2^k) for the bits above the low three, then the exact 10^0
// to 10^7; a negative n divides by the factor.
long double scale(long double v, int n) {
    if (n > core::kLargestDecimalExponent) {
        v *= kBigPowers[9];  // a value so tiny that the factor would overflow: two steps
        n -= 4096;
    }
    int m = n < 0 ? -n : n;
    long double factor = 1;
    if (m > 4096) {
        factor = kBigPowers[9];
        m -= 4096;
    }
    for (int k = 0; k < 10; ++k)
        if (((m >> 3) & (1 << k)) != 0) factor *= kBigPowers[k];
    factor *= kExactPowers[m & 7];
    return n < 0 ? v / factor : v * factor;
}

// The 18 leading decimal digits of v > 0 and its decimal exponent.
void decimal_digits(long double v, char* digits, int& e) {
    e = (core::binary_exponent(v) * 19728) >> 16;  // high 16 bits: rounded down
    long double y = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        y = std::rint(scale(v, 17 - e));
        if (y >= 1e18L) {
            y = std::rint(y / 10);
            ++e;
        }
        if (y >= 1e17L) break;
        --e;  // the estimate was one too high: a leading zero digit; scale again
    }
    auto n = static_cast<std::uint64_t>(y);
    for (int i = 17; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
}

// text, blanks in front to fill `width`; returns the length written.
std::size_t pad_left(const char* text, std::size_t length, int width, char* out) {
    const auto field = static_cast<std::size_t>(width > 0 ? width : 0);
    const std::size_t padding = field > length ? field - length : 0;
    std::memset(out, ' ', padding);
    std::memcpy(out + padding, text, length);
    return padding + length;
}

}  // namespace

std::size_t count_field(std::int32_t value, int width, char* out) {
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d", value);
    return pad_left(text, static_cast<std::size_t>(length), width, out);
}

std::size_t real_form(long double value, int width, char* out) {
    char digits[18];
    int e = 0;
    const bool negative = std::signbit(value);
    if (value == 0) {
        std::memset(digits, '0', sizeof digits);
    } else {
        const long double magnitude = negative ? -value : value;
        auto convert = [&] { decimal_digits(magnitude, digits, e); };
        core::x87::with_exceptions_masked(convert);
    }

    if (digits[15] >= '5') {
        int i = 14;
        while (i >= 0 && digits[i] == '9') digits[i--] = '0';
        if (i >= 0) {
            ++digits[i];
        } else {
            digits[0] = '1';
            ++e;
        }
    }
    char text[kFormMax];
    char* p = text;
    *p++ = negative ? '-' : ' ';
    *p++ = digits[0];
    *p++ = '.';
    std::memcpy(p, digits + 1, 14);
    p += 14;
    p += std::snprintf(p, 8, "E%c%04d", e >= 0 ? '+' : '-', e >= 0 ? e : -e);
    return pad_left(text, static_cast<std::size_t>(p - text), width, out);
}

}  // namespace pick
