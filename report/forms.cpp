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
    return (negative ? "-0x" : "0x") + s.substr(negative ? 1 : 0);
}

template <class T> std::optional<int> power_of(T x) {
    if (!std::isfinite(x) || x <= 0) return std::nullopt;
    int exponent = 0;
    const T significand = std::frexp(x, &exponent);
    if (significand != T(0.5)) return std::nullopt;
    return exponent - 1;
}

std::string form_of(const Value& v, bool hexadecimal) {
    switch (v.kind) {
    case core::FloatKind::Single: return to_text(v.single, hexadecimal);
    case core::FloatKind::Double: return to_text(v.double_, hexadecimal);
    case core::FloatKind::Extended: return to_text(v.extended, hexadecimal);
    }
    return {};
}

}  // namespace

std::string hex_form(const Value& v) { return form_of(v, true); }
std::string decimal_form(const Value& v) { return form_of(v, false); }

std::optional<int> power_of_two(const Value& v) {
    switch (v.kind) {
    case core::FloatKind::Single: return power_of(v.single);
    case core::FloatKind::Double: return power_of(v.double_);
    case core::FloatKind::Extended: return power_of(v.extended);
    }
    return std::nullopt;
}

}  // namespace report
