/*
 * Turns a set of finished measurements into verdicts, touching neither the x87 nor SSE itself.
 * judge walks the properties in a fixed order, and each verdict pairs a yes or no with a text of
 * what was measured, which is filled in whichever way the verdict falls. Limits are compared as
 * exponents of two derived from the format table, so no decimal rounding enters a verdict. The
 * reports print the list in the order it is built here.
 */
#include "report/properties.h"

#include "core/float_env.h"
#include "core/x87.h"
#include "measure/fields.h"
#include "measure/limit_words.h"
#include "measure/number_forms.h"

namespace report {
namespace {

using measure::FormatLimits;
using measure::instruction_name;
using measure::Limit;
using measure::limit_text;
using measure::LimitEnd;
using measure::LimitId;
using measure::Probes;
using measure::UnitLimits;

// kDouble is read inside the constant expression for kUp below, so these references must stay
// bound to objects known at compile time.
const core::FloatFormat& kSingle = core::FormatOf<float>::value;
const core::FloatFormat& kDouble = core::FormatOf<double>::value;
const core::FloatFormat& kExtended = core::FormatOf<long double>::value;

// The exponent of the format's epsilon at `bits` of precision: 2^(1 − bits).
constexpr int epsilon_exponent(int bits) { return 1 - bits; }

// 2^e, exactly, for the format table's small exponents.
constexpr double exact_power(int e) {
    // Only one of the two loops runs: for e = -52 the first halves 52 times and leaves e at 0.
    // Each step changes only the binary exponent, so nothing is rounded.
    double x = 1;
    for (; e < 0; ++e) x /= 2;
    for (; e > 0; --e) x *= 2;
    return x;
}

// A search that faulted or did not end fails here before its value is looked at.
bool is_power(const Limit& limit, int exponent) {
    return limit.end == LimitEnd::Value && measure::power_of_two(limit.value) == exponent;
}

std::string join(const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& part : parts) s += (s.empty() ? "" : ", ") + part;
    return s;
}

// Opcode and the reg field of its ModR/M byte: the faulting instruction each
// format's doubling is to be stopped at.
struct Expected {
    unsigned char opcode;
    unsigned reg;
};
// Indexed by FloatKind. Single and double overflow only when stored, because an x87 register keeps
// the extended exponent range; extended overflows in the multiplication itself.
constexpr Expected kOverflowingInstruction[3] = {{0xD9, 2}, {0xDD, 2}, {0xD8, 1}};  // fst m32, fst m64, fmul

Property overflow_fault(const UnitLimits& u) {
    bool all = true;
    std::vector<std::string> parts;
    for (const FormatLimits& f : u.formats) {
        const char* name = core::format_of(f.kind).name;
        const Expected e = kOverflowingInstruction[static_cast<unsigned>(f.kind)];
        // The fault set must be the overflow bit alone; another exception raised beside it fails
        // the format. Shifting by 3 drops the r/m bits and the mask drops mod, so the addressing
        // form does not matter: 0x15 gives reg 2.
        const bool right = f.overflow.faulted && f.overflow.fault == core::fault_bit(core::FaultKind::Overflow) &&
                           f.overflow.opcode[0] == e.opcode && ((f.overflow.opcode[1] >> 3) & 7U) == e.reg;
        all = all && right;
        if (f.overflow.faulted)
            parts.push_back(std::string(name) + " at " + instruction_name(f.overflow.opcode));
        else
            parts.push_back(std::string(name) + " stored " + measure::decimal_form(f.overflow.stored));
    }
    return {"overflow_fault", "overflow fault at the overflowing instruction", all, join(parts)};
}

Property subnormals(const UnitLimits& u, const Probes& p) {
    bool all = true;
    std::vector<std::string> parts;
    for (const FormatLimits& f : u.formats) {
        const Limit& smallest = f[LimitId::SmallestSubnormal];
        all = all && is_power(smallest, core::format_of(f.kind).smallest_subnormal_exponent());
        parts.push_back(std::string("x87 ") + limit_text(smallest));
    }
    // SSE has no extended format, so only the first two table entries, single and double, are
    // checked.
    for (int i = 0; i < 2; ++i) {
        all = all && is_power(p.sse_smallest_subnormal[i], core::kFormats[i].smallest_subnormal_exponent());
        parts.push_back(std::string("sse ") + limit_text(p.sse_smallest_subnormal[i]));
    }
    return {"subnormals", "subnormals in every format", all, join(parts)};
}

// 1 + 3·2^-54 and −(1 + 3·2^-54) in double, by the definition of each
// rounding: to nearest both go to the nearer 1 + 2^-52; downward toward −∞;
// upward toward +∞; toward zero both to 1 in magnitude.
constexpr double kUp = 1 + exact_power(epsilon_exponent(kDouble.significand_bits));
// Rows follow the rounding control's values 0 to 3. The value lies three quarters of the way from
// 1 to 1 + 2^-52. Both signs are needed: the positive one alone gives 1 for both downward and
// toward zero, and kUp for both nearest and upward.
constexpr double kRounded[4][2] = {{kUp, -kUp}, {1, -kUp}, {kUp, -1}, {1, -1}};

Property rounding(const char* id, const char* sentence, const double (&rounded)[4][2]) {
    bool all = true;
    std::vector<std::string> wrong;
    for (int rc = 0; rc < 4; ++rc) {
        // Exact comparison is intended: a result one unit off in the last place is the wrong
        // rounding.
        const bool right = rounded[rc][0] == kRounded[rc][0] && rounded[rc][1] == kRounded[rc][1];
        all = all && right;
        if (!right) wrong.emplace_back(core::kRoundingWords[rc]);
    }
    return {id, sentence, all,
            all ? "1 + 3/4 eps and its negative rounded as each mode defines" : "rounded otherwise: " + join(wrong)};
}

}  // namespace

std::vector<Property> judge(const UnitLimits& programs_unit, const Probes& p) {
    std::vector<Property> list;
    list.push_back(
        {"control_word_kept", "x87 control word kept", core::x87::same_setting(p.kept_read_back, core::kFloatSetting),
         measure::register_hex(core::kFloatSetting) + " reads back " + measure::register_hex(p.kept_read_back)});
    list.push_back(overflow_fault(programs_unit));
    // The index is not checked: the caller must pass at least three formats, with extended third.
    const Limit& extended_eps = programs_unit.formats[2][LimitId::Epsilon];
    list.push_back({"extended_significand_64", "extended significand of 64 bits",
                    is_power(extended_eps, epsilon_exponent(kExtended.significand_bits)),
                    "extended epsilon " + limit_text(extended_eps)});
    list.push_back(subnormals(programs_unit, p));
    // Precision control at 24, 53 and 64 bits: the significands of single,
    // double and extended.
    const bool precision = is_power(p.extended_epsilon_at[0], epsilon_exponent(kSingle.significand_bits)) &&
                           is_power(p.extended_epsilon_at[1], epsilon_exponent(kDouble.significand_bits)) &&
                           is_power(p.extended_epsilon_at[2], epsilon_exponent(kExtended.significand_bits));
    // The expected epsilons are 2^-23, 2^-52 and 2^-63, and a single mismatch fails the property.
    list.push_back({"x87_precision_control", "x87 precision control honoured", precision,
                    "extended epsilon at " + std::to_string(kSingle.significand_bits) + ", " +
                        std::to_string(kDouble.significand_bits) + ", " + std::to_string(kExtended.significand_bits) +
                        " bits: " + limit_text(p.extended_epsilon_at[0]) + ", " + limit_text(p.extended_epsilon_at[1]) +
                        ", " + limit_text(p.extended_epsilon_at[2])});
    list.push_back(rounding("x87_rounding_control", "x87 rounding control honoured", p.x87_rounded));
    list.push_back(rounding("sse_rounding_control", "SSE rounding control honoured", p.sse_rounded));
    // FTZ flushes the first halving below the smallest normal; under DAZ that
    // halving is made, and the next reads it as zero.
    const int smallest_normal = kDouble.smallest_normal_exponent();
    list.push_back({"ftz", "SSE flush-to-zero honoured", is_power(p.sse_double_x0_flush_to_zero, smallest_normal),
                    "double halved to zero under FTZ from " + limit_text(p.sse_double_x0_flush_to_zero)});
    // In numbers, for double: FTZ stops at 2^-1022, while DAZ still stores 2^-1023 and stops
    // there.
    list.push_back({"daz", "SSE denormals-are-zero honoured",
                    is_power(p.sse_double_x0_denormals_are_zero, smallest_normal - 1),
                    "double halved to zero under DAZ from " + limit_text(p.sse_double_x0_denormals_are_zero)});
    return list;
}

}  // namespace report
