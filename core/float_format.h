// The binary float formats the programs measure: one table of their traits,
// read by every part that needs a format's width, exponent range or layout.
#pragma once

#include <cstddef>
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

// The extended format as stored, in its ten bytes: the significand with its
// integer bit explicit, then the sign and the biased exponent. The one
// description of that layout: every view of a long double's bits goes
// through it. A long double's bytes past the ten are padding.
struct ExtendedLayout {
    std::uint64_t significand;
    std::uint16_t sign_and_exponent;

    static constexpr const FloatFormat& format = kFormats[static_cast<unsigned>(FloatKind::Extended)];
    static constexpr std::size_t kStoredBytes = format.storage_bits / 8;
    static constexpr std::uint16_t kExponentMask = (1U << format.exponent_bits) - 1;

    static ExtendedLayout of(const long double& x) {
        unsigned char bytes[kStoredBytes];
        std::memcpy(bytes, &x, sizeof bytes);
        ExtendedLayout layout{};
        std::memcpy(&layout.significand, bytes, sizeof layout.significand);
        std::memcpy(&layout.sign_and_exponent, bytes + sign_and_exponent_offset(), sizeof layout.sign_and_exponent);
        return layout;
    }
    // The long double with these bits, its padding zero.
    long double value() const {
        unsigned char bytes[sizeof(long double)] = {};
        std::memcpy(bytes, &significand, sizeof significand);
        std::memcpy(bytes + sign_and_exponent_offset(), &sign_and_exponent, sizeof sign_and_exponent);
        long double x = 0;
        std::memcpy(&x, bytes, sizeof x);
        return x;
    }
    int biased_exponent() const { return sign_and_exponent & kExponentMask; }
    // Where the sign and exponent are stored: right after the significand.
    static constexpr std::size_t sign_and_exponent_offset() { return sizeof(std::uint64_t); }
};
static_assert(ExtendedLayout::format.significand_bits == 8 * sizeof(std::uint64_t));
static_assert(ExtendedLayout::kStoredBytes ==
              ExtendedLayout::sign_and_exponent_offset() + sizeof(ExtendedLayout::sign_and_exponent));
static_assert(sizeof(long double) >= ExtendedLayout::kStoredBytes);
static_assert(1 + ExtendedLayout::format.exponent_bits == 8 * sizeof(ExtendedLayout::sign_and_exponent));

// The unsigned integer as wide as single or double, their bits.
template <class T> using FormatBits =
    std::conditional_t<sizeof(T) == sizeof(std::uint32_t), std::uint32_t, std::uint64_t>;

// 1 in the format of T, for the loops to read from memory that no store has
// just written (a copy on the stack puts a store and a load before a walk's
// first round).
template <class T> inline constexpr T kOne = 1;
// The walks' factors and the other small constants, in the format of T.
template <class T> inline constexpr T kHalf = 0.5;
template <class T> inline constexpr T kTwo = 2;
template <class T> inline constexpr T kMinusOne = -1;

// 2^e in the format of T, from its bits, for e within the normal range.
template <class T> T normal_power_of_two(int e) {
    constexpr const FloatFormat& f = FormatOf<T>::value;
    constexpr int fraction_bits = f.significand_bits - 1;
    const int field = e + f.exponent_bias();
    T x{};
    if constexpr (f.kind == FloatKind::Extended) {
        // The integer bit is explicit.
        x = ExtendedLayout{std::uint64_t{1} << fraction_bits, static_cast<std::uint16_t>(field)}.value();
    } else {
        // The integer bit is hidden: the fraction is zero.
        using Bits = FormatBits<T>;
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
        x = ExtendedLayout{std::uint64_t{1} << shift, 0}.value();
    } else {
        const FormatBits<T> bits = FormatBits<T>{1} << shift;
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
    constexpr const FloatFormat& extended = ExtendedLayout::format;
    const ExtendedLayout layout = ExtendedLayout::of(x);
    if (layout.biased_exponent() != 0) return layout.biased_exponent() - extended.exponent_bias();
    int leading = extended.significand_bits - 1;
    while (leading > 0 && (layout.significand >> leading) == 0) --leading;
    return extended.smallest_normal_exponent() - (extended.significand_bits - 1 - leading);
}

}  // namespace core
