/*
 * Each function visits the value's variant, so the templates work in the type it holds, with no
 * conversion to another format.
 */
#include "report/forms.h"

#include <charconv>
#include <cmath>

namespace report {
namespace {

template <class T> std::string to_text(T x, bool hex) {
    char text[64];
    const std::to_chars_result r = hex ? std::to_chars(text, text + sizeof text, x, std::chars_format::hex)
                                       : std::to_chars(text, text + sizeof text, x);
    std::string s(text, r.ptr);
    if (!hex || !std::isfinite(x)) return s;
    const bool negative = s.front() == '-';
    // std::to_chars writes no 0x, so it goes in after the sign: -1.5 comes as -1.8p+0 and becomes
    // -0x1.8p+0.
    return (negative ? "-0x" : "0x") + s.substr(negative ? 1 : 0);
}

template <class T> std::optional<int> power_of(T x) {
    if (!std::isfinite(x) || x <= 0) return std::nullopt;
    int exponent = 0;
    const T significand = std::frexp(x, &exponent);
    // frexp's significand is in [0.5, 1), so only a power of two gives 0.5: 8 is 0.5 * 2^4, hence
    // 3.
    if (significand != T(0.5)) return std::nullopt;
    return exponent - 1;
}

std::string form_of(const Value& v, bool hexadecimal) {
    return std::visit([hexadecimal](auto x) { return to_text(x, hexadecimal); }, v);
}

}  // namespace

std::string hex_form(const Value& v) { return form_of(v, true); }
std::string decimal_form(const Value& v) { return form_of(v, false); }

std::optional<int> power_of_two(const Value& v) {
    return std::visit([](auto x) { return power_of(x); }, v);
}

}  // namespace report
