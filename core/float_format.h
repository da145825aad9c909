// The binary float formats the programs measure: one table of their traits,
// read by every part that needs a format's width, exponent range or layout.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace core {

enum class FloatKind : std::uint8_t { Single, Double, Extended };

struct FloatFormat {
    FloatKind kind;
    const char* name;
    int storage_bits;      // the bits of the format itself (extended: 80, whatever the type's padding)
    int significand_bits;  // with the integer bit, hidden or explicit
    int exponent_bits;

    constexpr int exponent_bias() const { return (1 << (exponent_bits - 1)) - 1; }
    // 2^this is the largest power of two (the largest finite is just under twice it).
    constexpr int largest_power_exponent() const { return exponent_bias(); }
    // 2^this is the smallest normal value.
    constexpr int smallest_normal_exponent() const { return 1 - exponent_bias(); }
    // 2^this is the smallest positive value, a subnormal.
    constexpr int smallest_subnormal_exponent() const { return smallest_normal_exponent() - (significand_bits - 1); }
};

inline constexpr FloatFormat kFormats[3] = {
    {FloatKind::Single, "single", 32, 24, 8},
    {FloatKind::Double, "double", 64, 53, 11},
    {FloatKind::Extended, "extended", 80, 64, 15},
};

constexpr const FloatFormat& format_of(FloatKind kind) { return kFormats[static_cast<unsigned>(kind)]; }

template <class T> struct FormatOf;
template <> struct FormatOf<float> { static constexpr const FloatFormat& value = kFormats[0]; };
template <> struct FormatOf<double> { static constexpr const FloatFormat& value = kFormats[1]; };
template <> struct FormatOf<long double> { static constexpr const FloatFormat& value = kFormats[2]; };

static_assert(std::numeric_limits<float>::digits == kFormats[0].significand_bits);
static_assert(std::numeric_limits<double>::digits == kFormats[1].significand_bits);
static_assert(std::numeric_limits<long double>::digits == kFormats[2].significand_bits);
static_assert(std::numeric_limits<float>::min_exponent == kFormats[0].smallest_normal_exponent() + 1);
static_assert(std::numeric_limits<double>::min_exponent == kFormats[1].smallest_normal_exponent() + 1);
static_assert(std::numeric_limits<long double>::max_exponent == kFormats[2].largest_power_exponent() + 1);

// The 80-bit extended layout: a 64-bit significand with its integer bit
// explicit, then the sign and the 15-bit biased exponent.
struct ExtendedLayout {
    std::uint64_t significand;
    std::uint16_t sign_and_exponent;

    static ExtendedLayout of(long double x) {
        unsigned char bytes[10];
        static_assert(sizeof(long double) >= sizeof bytes);
        std::memcpy(bytes, &x, sizeof bytes);
        ExtendedLayout layout{};
        std::memcpy(&layout.significand, bytes, sizeof layout.significand);
        std::memcpy(&layout.sign_and_exponent, bytes + 8, sizeof layout.sign_and_exponent);
        return layout;
    }
    int biased_exponent() const { return sign_and_exponent & 0x7FFF; }
};

// 1 in the format of T, for the loops to read from memory that no store has
// just written (a copy on the stack puts a store and a load before a walk's
// first round).
template <class T> inline constexpr T kOne = 1;

// 2^e in the format of T, from its bits, for e within the normal range.
template <class T> T normal_power_of_two(int e) {
    constexpr const FloatFormat& f = FormatOf<T>::value;
    constexpr int fraction_bits = f.significand_bits - 1;
    const int field = e + f.exponent_bias();
    T x{};
    if constexpr (f.kind == FloatKind::Extended) {
        // The integer bit is explicit.
        const std::uint64_t significand = std::uint64_t{1} << fraction_bits;
        const auto sign_and_exponent = static_cast<std::uint16_t>(field);
        // All of the type's bytes, padding included, written at once.
        unsigned char bytes[16] = {};
        static_assert(sizeof bytes >= sizeof(T) && sizeof(T) >= sizeof significand + sizeof sign_and_exponent);
        std::memcpy(bytes, &significand, sizeof significand);
        std::memcpy(bytes + sizeof significand, &sign_and_exponent, sizeof sign_and_exponent);
        std::memcpy(&x, bytes, sizeof x);
    } else {
        // The integer bit is hidden: the fraction is zero.
        using Bits = std::conditional_t<sizeof(T) == sizeof(std::uint32_t), std::uint32_t, std::uint64_t>;
        static_assert(sizeof(Bits) == sizeof(T));
        const auto bits = static_cast<Bits>(static_cast<Bits>(field) << fraction_bits);
        std::memcpy(&x, &bits, sizeof x);
    }
    return x;
}

// 2^e in the format of T, from its bits, for e from the smallest subnormal's
// exponent to the largest power's.
template <class T> T power_of_two(int e) {
    constexpr const FloatFormat& f = FormatOf<T>::value;
    if (e >= f.smallest_normal_exponent()) return normal_power_of_two<T>(e);
    // A subnormal: the exponent field is zero, and the one bit of the
    // significand stands as far below the leading bit as e is below the
    // smallest normal.
    constexpr int fraction_bits = f.significand_bits - 1;
    const int shift = fraction_bits - (f.smallest_normal_exponent() - e);
    T x{};
    if constexpr (f.kind == FloatKind::Extended) {
        const std::uint64_t significand = std::uint64_t{1} << shift;
        unsigned char bytes[16] = {};
        static_assert(sizeof bytes >= sizeof(T) && sizeof(T) >= sizeof significand);
        std::memcpy(bytes, &significand, sizeof significand);
        std::memcpy(&x, bytes, sizeof x);
    } else {
        using Bits = std::conditional_t<sizeof(T) == sizeof(std::uint32_t), std::uint32_t, std::uint64_t>;
        const Bits bits = Bits{1} << shift;
        std::memcpy(&x, &bits, sizeof x);
    }
    return x;
}

// The largest n for which 10^n is inside the extended range.
inline constexpr int kLargestDecimalExponent = std::numeric_limits<long double>::max_exponent10;

// Unbiased binary exponent of a positive finite value: the biased exponent
// field minus the bias, or for a subnormal (field 0) the exponent of its
// leading bit.
inline int binary_exponent(long double x) {
    constexpr const FloatFormat& extended = kFormats[2];
    const ExtendedLayout layout = ExtendedLayout::of(x);
    if (layout.biased_exponent() != 0) return layout.biased_exponent() - extended.exponent_bias();
    int leading = extended.significand_bits - 1;
    while (leading > 0 && (layout.significand >> leading) == 0) --leading;
    return extended.smallest_normal_exponent() - (extended.significand_bits - 1 - leading);
}

}  // namespace core
