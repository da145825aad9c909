#include "measure/number_forms.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <variant>

namespace measure {
namespace {

// A value's fields as its format stores them, the significand with its
// integer bit (hidden in single and double, explicit in extended).
struct Fields {
    bool negative;
    int biased_exponent;
    std::uint64_t significand;
};

template <class T> Fields fields_of(const T& x) {
    constexpr const core::FloatFormat& f = core::FormatOf<T>::value;
    if constexpr (f.kind == core::FloatKind::Extended) {
        const core::ExtendedLayout layout = core::ExtendedLayout::of(x);
        return {(layout.sign_and_exponent >> f.exponent_bits) != 0, layout.biased_exponent(), layout.significand};
    } else {
        using Bits = core::FormatBits<T>;
        static_assert(sizeof(Bits) == sizeof(T));
        Bits bits = 0;
        std::memcpy(&bits, &x, sizeof bits);
        constexpr int fraction_bits = f.significand_bits - 1;
        const auto exponent = static_cast<int>((bits >> fraction_bits) & ((Bits{1} << f.exponent_bits) - 1));
        std::uint64_t significand = bits & ((Bits{1} << fraction_bits) - 1);
        if (exponent != 0) significand |= std::uint64_t{1} << fraction_bits;
        return {(bits >> (f.storage_bits - 1)) != 0, exponent, significand};
    }
}

// Infinity and NaN are told from the bits, not by the library's
// classification: for long double that compares on the x87, and valgrind's
// x87 computes in doubles, where the largest extended value is infinite and
// an infinity passes for finite (std::to_chars then writes "Infinity").
template <class T> const char* special_form(const T& x) {
    constexpr const core::FloatFormat& f = core::FormatOf<T>::value;
    const Fields v = fields_of(x);
    if (v.biased_exponent != (1 << f.exponent_bits) - 1) return nullptr;
    // Only the integer bit: an infinity. Anything else is not a number.
    if (v.significand == std::uint64_t{1} << (f.significand_bits - 1)) return v.negative ? "-inf" : "inf";
    return v.negative ? "-nan" : "nan";
}

template <class T> std::string to_text(const T& x, bool hex) {
    if (const char* special = special_form(x)) return special;
    char text[64];
    const std::to_chars_result r = hex ? std::to_chars(text, text + sizeof text, x, std::chars_format::hex)
                                       : std::to_chars(text, text + sizeof text, x);
    std::string s(text, r.ptr);
    if (!hex) return s;
    const bool negative = s.front() == '-';
    return (negative ? "-0x" : "0x") + s.substr(negative ? 1 : 0);
}

// A positive power of two has one significand bit set: the integer bit of
// a normal value, or any bit of a subnormal.
template <class T> std::optional<int> power_of(const T& x) {
    constexpr const core::FloatFormat& f = core::FormatOf<T>::value;
    constexpr int integer_bit = f.significand_bits - 1;
    const Fields v = fields_of(x);
    if (v.negative || v.biased_exponent == (1 << f.exponent_bits) - 1 || !std::has_single_bit(v.significand))
        return std::nullopt;
    const int bit = std::countr_zero(v.significand);
    if (v.biased_exponent != 0 && bit != integer_bit) return std::nullopt;
    // A subnormal's scale is the smallest normal's.
    const int exponent = (v.biased_exponent != 0 ? v.biased_exponent : 1) - f.exponent_bias();
    return exponent - (integer_bit - bit);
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

const Forms& NumberForms::of(const Value& v) {
    for (const Forms& f : known_)
        if (same_value(f.value, v)) return f;
    known_.push_back(Forms{v, hex_form(v), decimal_form(v), power_of_two(v)});
    return known_.back();
}

}  // namespace measure
