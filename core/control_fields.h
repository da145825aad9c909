// The fields of the float units' registers: the x87 control and status
// words and MXCSR. The one table of each field's name, position, width and
// the word for each of its values: the programs' settings are made from it,
// the fault catch reads the status word by it, and the reports decode and
// name every field by it.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/float_format.h"

namespace core {

// The exception conditions, numbered by their bit in the x87 status word.
// The x87 masks, MXCSR's flags and MXCSR's masks stand in the same order.
enum class FaultKind : std::uint8_t {
    InvalidOperation = 0,
    DenormalOperand = 1,
    ZeroDivide = 2,
    Overflow = 3,
    Underflow = 4,
    Precision = 5,
    StackFault = 6,
};

// A set of FaultKind, bit n standing for FaultKind n.
using FaultSet = std::uint8_t;

constexpr FaultSet fault_bit(FaultKind kind) { return static_cast<FaultSet>(1U << static_cast<unsigned>(kind)); }

// Each condition's word, by FaultKind: also the name of its mask.
inline constexpr const char* kExceptionNames[7] = {"invalid",   "denormal",  "zero_divide", "overflow",
                                                   "underflow", "precision", "stack_fault"};
// The six with a mask and a flag of their own; the stack fault has neither.
inline constexpr unsigned kMaskedExceptions = 6;

// Lowest raised condition of a non-empty set; this is the one a fault is reported by.
constexpr FaultKind lowest_fault(FaultSet set) {
    unsigned bit = 0;
    while (bit < kMaskedExceptions && (set & (1U << bit)) == 0) ++bit;
    return static_cast<FaultKind>(bit);
}

// A run of bits of a register.
struct Bits {
    unsigned position;  // of the lowest
    unsigned width;

    constexpr std::uint32_t mask() const { return ((std::uint32_t{1} << width) - 1U) << position; }
    // The field's value in `reg`.
    constexpr unsigned in(std::uint32_t reg) const { return (reg & mask()) >> position; }
    // A register holding `value` in this field and nothing elsewhere.
    constexpr std::uint32_t holding(unsigned value) const { return (std::uint32_t{value} << position) & mask(); }
};

// A field of one or two bits, with the word for each of its values.
struct Field {
    const char* name;
    Bits bits;
    const char* words[4];

    constexpr unsigned values() const { return 1U << bits.width; }
    constexpr const char* word_in(std::uint32_t reg) const { return words[bits.in(reg)]; }
    // A register holding the value whose word is `word`; a word the field
    // does not have stops the compilation.
    consteval std::uint32_t holding(std::string_view word) const {
        unsigned value = 0;
        while (words[value] != word) ++value;  // past the last word: not a constant expression
        return bits.holding(value);
    }
};

inline constexpr const char* kRoundingWords[4] = {"nearest", "down", "up", "toward_zero"};

// The rounding control at `bits`, the same four directions on both units.
constexpr Field rounding_control(Bits bits) {
    return {"rounding", bits, {kRoundingWords[0], kRoundingWords[1], kRoundingWords[2], kRoundingWords[3]}};
}

// The mask of one exception in a register whose masks start at `masks`.
constexpr Field exception_mask(Bits masks, FaultKind kind) {
    const auto k = static_cast<unsigned>(kind);
    return {kExceptionNames[k], {masks.position + k, 1}, {"unmasked", "masked"}};
}

namespace x87 {

// The control word.
inline constexpr Bits kMasks{0, kMaskedExceptions};
// Reserved; it reads back as 1 whatever was loaded.
inline constexpr Bits kReservedBit{6, 1};
// The significand every result is rounded to: single's, double's or
// extended's; 01 is reserved.
inline constexpr Field kPrecisionControl{"precision_control", {8, 2}, {"24 bits", "reserved", "53 bits", "64 bits"}};
inline constexpr int kPrecisionBits[4] = {kFormats[0].significand_bits, 0, kFormats[1].significand_bits,
                                          kFormats[2].significand_bits};
inline constexpr Field kRoundingControl = rounding_control({10, 2});
// Without effect on the 387 and later; before it, projective infinity has
// no sign.
inline constexpr Field kInfinityControl{"infinity_control", {12, 1}, {"projective", "affine"}};

// Every field of the control word that has a meaning, in the order the
// reports give them.
inline constexpr Field kControlFields[] = {
    kPrecisionControl,
    kRoundingControl,
    exception_mask(kMasks, FaultKind::InvalidOperation),
    exception_mask(kMasks, FaultKind::DenormalOperand),
    exception_mask(kMasks, FaultKind::ZeroDivide),
    exception_mask(kMasks, FaultKind::Overflow),
    exception_mask(kMasks, FaultKind::Underflow),
    exception_mask(kMasks, FaultKind::Precision),
    kInfinityControl,
};

// The status word: the raised flags, the stack fault, the error summary,
// which says that an unmasked exception is pending, and a condition code.
inline constexpr Bits kFlags{0, kMaskedExceptions};
inline constexpr Bits kStackFault{6, 1};
inline constexpr Bits kErrorSummary{7, 1};
// Condition code C3, which a compare sets for "equal".
inline constexpr Bits kConditionC3{14, 1};
static_assert(kStackFault.mask() == fault_bit(FaultKind::StackFault));

}  // namespace x87

namespace sse {

// MXCSR: its sixteen bits; the flags, the masks and the controls.
inline constexpr Bits kDefined{0, 16};
inline constexpr Bits kFlags{0, kMaskedExceptions};
inline constexpr Field kDenormalsAreZeroField{"denormals_are_zero", {6, 1}, {"off", "on"}};
inline constexpr Bits kMasks{7, kMaskedExceptions};
inline constexpr Field kRoundingControl = rounding_control({13, 2});
inline constexpr Field kFlushToZeroField{"flush_to_zero", {15, 1}, {"off", "on"}};

inline constexpr Field kControlFields[] = {
    kFlushToZeroField,
    kDenormalsAreZeroField,
    kRoundingControl,
    exception_mask(kMasks, FaultKind::InvalidOperation),
    exception_mask(kMasks, FaultKind::DenormalOperand),
    exception_mask(kMasks, FaultKind::ZeroDivide),
    exception_mask(kMasks, FaultKind::Overflow),
    exception_mask(kMasks, FaultKind::Underflow),
    exception_mask(kMasks, FaultKind::Precision),
};

}  // namespace sse

// The precision words name the formats' significands.
constexpr int leading_number(std::string_view text) {
    int n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
    }
    return n;
}
static_assert(leading_number(x87::kPrecisionControl.words[0]) == x87::kPrecisionBits[0]);
static_assert(leading_number(x87::kPrecisionControl.words[2]) == x87::kPrecisionBits[2]);
static_assert(leading_number(x87::kPrecisionControl.words[3]) == x87::kPrecisionBits[3]);

}  // namespace core
