// measure/ in-process, by tables: a register's fields decoded and said,
// what changed between two values, the number forms, each limit in text and
// in JSON, and the limits that differ between two states, measured on the
// unit, with the lines that say them.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/float_format.h"
#include "measure/differences.h"
#include "measure/fields.h"
#include "measure/json.h"
#include "measure/limit_words.h"
#include "measure/limits.h"
#include "measure/number_forms.h"

namespace {

using measure::Limit;
using measure::LimitDifference;
using measure::LimitEnd;
using measure::LimitId;
using measure::Unit;
using measure::Value;

TEST(MeasureFields, ControlsAndMasksOfEachValue) {
    const struct {
        Unit unit;
        std::uint32_t value;
        const char* controls;
        const char* masked;
    } cases[] = {
        {Unit::X87, 0x1332, "precision_control 11, 64 bits; rounding nearest", "denormal underflow precision"},
        {Unit::X87, 0x037F, "precision_control 11, 64 bits; rounding nearest",
         "invalid denormal zero_divide overflow underflow precision"},
        {Unit::X87, 0x027F, "precision_control 10, 53 bits; rounding nearest",
         "invalid denormal zero_divide overflow underflow precision"},
        {Unit::X87, 0x007F, "precision_control 00, 24 bits; rounding nearest",
         "invalid denormal zero_divide overflow underflow precision"},
        {Unit::X87, 0x0940, "precision_control 01, reserved; rounding up", "none"},
        {Unit::X87, 0x0F7E, "precision_control 11, 64 bits; rounding toward_zero",
         "denormal zero_divide overflow underflow precision"},
        {Unit::X87, 0x0700, "precision_control 11, 64 bits; rounding down", "none"},
        {Unit::Sse, 0x1F80, "flush_to_zero off, denormals_are_zero off; rounding nearest",
         "invalid denormal zero_divide overflow underflow precision"},
        {Unit::Sse, 0x9FC0, "flush_to_zero on, denormals_are_zero on; rounding nearest",
         "invalid denormal zero_divide overflow underflow precision"},
        {Unit::Sse, 0x3F80, "flush_to_zero off, denormals_are_zero off; rounding down",
         "invalid denormal zero_divide overflow underflow precision"},
        {Unit::Sse, 0x5F80, "flush_to_zero off, denormals_are_zero off; rounding up",
         "invalid denormal zero_divide overflow underflow precision"},
        {Unit::Sse, 0x7F80, "flush_to_zero off, denormals_are_zero off; rounding toward_zero",
         "invalid denormal zero_divide overflow underflow precision"},
        {Unit::Sse, 0x1B80, "flush_to_zero off, denormals_are_zero off; rounding nearest",
         "invalid denormal zero_divide underflow precision"},
        // The flags (bits 0-5) are no fields of the setting.
        {Unit::Sse, 0x007F, "flush_to_zero off, denormals_are_zero on; rounding nearest", "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(measure::controls_text(c.unit, c.value), c.controls) << c.value;
        EXPECT_EQ(measure::masked_text(c.unit, c.value), c.masked) << c.value;
    }
}

std::string fields_json(Unit unit, std::uint32_t value) {
    std::string j;
    measure::json::Writer w(j);
    w.begin_object();
    measure::write_fields(w, unit, value);
    w.end_object();
    return j;
}

TEST(MeasureFields, TheFieldsAsJsonMembers) {
    EXPECT_EQ(fields_json(Unit::X87, 0x1372),
              R"({"precision_bits": 64, "rounding": "nearest", "masked": ["denormal", "underflow", "precision"]})");
    EXPECT_EQ(fields_json(Unit::X87, 0x0D40), R"({"precision_bits": null, "rounding": "toward_zero", "masked": []})");
    EXPECT_EQ(fields_json(Unit::X87, 0x0062), R"({"precision_bits": 24, "rounding": "nearest", "masked": ["denormal", )"
                                              R"("precision"]})");
    EXPECT_EQ(fields_json(Unit::Sse, 0xDFC0),
              R"({"flush_to_zero": true, "denormals_are_zero": true, "rounding": "up", "masked": ["invalid", )"
              R"("denormal", "zero_divide", "overflow", "underflow", "precision"]})");
    EXPECT_EQ(fields_json(Unit::Sse, 0x2000),
              R"({"flush_to_zero": false, "denormals_are_zero": false, "rounding": "down", "masked": []})");
}

// Each field that differs, the x87's first, each as "name before -> after".
TEST(MeasureFields, EachFieldThatDiffers) {
    const struct {
        core::FloatSetting before, after;
        std::vector<std::string> changes;
        const char* json;  // of the first change
    } cases[] = {
        {{0x037F, 0x1F80}, {0x037F, 0x1F80}, {}, ""},
        {{0x037F, 0x1F80}, {0x027F, 0x1F80}, {"x87 precision_control 64 bits -> 53 bits"}, ""},
        {{0x037F, 0x1F80}, {0x007F, 0x1F80}, {"x87 precision_control 64 bits -> 24 bits"}, ""},
        {{0x037F, 0x1F80}, {0x017F, 0x1F80}, {"x87 precision_control 64 bits -> reserved"}, ""},
        {{0x037F, 0x1F80}, {0x0F7F, 0x1F80}, {"x87 rounding nearest -> toward_zero"}, ""},
        {{0x037F, 0x1F80},
         {0x1332, 0x1F80},
         {"x87 invalid masked -> unmasked", "x87 zero_divide masked -> unmasked", "x87 overflow masked -> unmasked",
          "x87 infinity_control projective -> affine"},
         R"({"unit": "x87", "field": "invalid", "before": "masked", "after": "unmasked"})"},
        // Bit 6 of the control word is reserved: no field.
        {{0x037F, 0x1F80}, {0x033F, 0x1F80}, {}, ""},
        {{0x037F, 0x1F80},
         {0x037F, 0x9FC0},
         {"sse flush_to_zero off -> on", "sse denormals_are_zero off -> on"},
         R"({"unit": "sse", "field": "flush_to_zero", "before": "off", "after": "on"})"},
        {{0x037F, 0x9FC0}, {0x037F, 0x1FC0}, {"sse flush_to_zero on -> off"}, ""},
        {{0x037F, 0x1F80}, {0x037F, 0x3F80}, {"sse rounding nearest -> down"}, ""},
        {{0x037F, 0x1F80}, {0x037F, 0x1B80}, {"sse overflow masked -> unmasked"}, ""},
        {{0x037F, 0x1F80}, {0x0B7F, 0x5F80}, {"x87 rounding nearest -> up", "sse rounding nearest -> up"}, ""},
    };
    for (const auto& c : cases) {
        const std::vector<measure::FieldChange> changes = measure::field_changes(c.before, c.after);
        std::vector<std::string> texts;
        texts.reserve(changes.size());
        for (const measure::FieldChange& f : changes)
            texts.push_back(std::string(measure::unit_name(f.unit)) + " " + f.text());
        EXPECT_EQ(texts, c.changes) << c.after.x87_control << " " << c.after.mxcsr;
        if (*c.json == '\0') continue;
        std::string j;
        measure::json::Writer w(j);
        measure::write_field_change(w, changes.front());
        EXPECT_EQ(j, c.json);
    }
}

TEST(MeasureForms, HexDecimalAndPowerOfEachFormat) {
    using Limits = std::numeric_limits<long double>;
    const struct {
        Value value;
        const char* hex;
        const char* decimal;
        std::optional<int> power;
    } cases[] = {
        // The smallest subnormal, smallest normal and largest power: one bit
        // of the significand.
        {Value(core::power_of_two<float>(-149)), "0x0.000002p-126", "1e-45", -149},
        {Value(core::power_of_two<double>(-1074)), "0x0.0000000000001p-1022", "5e-324", -1074},
        {Value(core::power_of_two<long double>(-16445)), "0x0.000000000000001p-16385", "4e-4951", -16445},
        {Value(core::power_of_two<double>(-1022)), "0x1p-1022", "2.2250738585072014e-308", -1022},
        {Value(core::power_of_two<long double>(-63)), "0x8p-66", "1.084202172485504434e-19", -63},
        {Value(core::power_of_two<float>(127)), "0x1p+127", "1.7014118e+38", 127},
        {Value(core::power_of_two<long double>(16383)), "0x8p+16380", "5.9486574767861588254e+4931", 16383},
        // Not powers of two: more than one bit, a sign, zero.
        {Value(std::numeric_limits<float>::max()), "0x1.fffffep+127", "3.4028235e+38", std::nullopt},
        {Value(Limits::denorm_min() * 3), "0x0.000000000000003p-16385", "1e-4950", std::nullopt},
        {Value(-0.5), "-0x1p-1", "-0.5", std::nullopt},
        {Value(0.0F), "0x0p+0", "0", std::nullopt},
        // Infinities and NaNs, as to_chars writes them, for every format.
        {Value(std::numeric_limits<float>::infinity()), "inf", "inf", std::nullopt},
        {Value(-std::numeric_limits<double>::infinity()), "-inf", "-inf", std::nullopt},
        {Value(Limits::infinity()), "inf", "inf", std::nullopt},
        {Value(-Limits::infinity()), "-inf", "-inf", std::nullopt},
        {Value(Limits::quiet_NaN()), "nan", "nan", std::nullopt},
        {Value(-std::numeric_limits<double>::quiet_NaN()), "-nan", "-nan", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(measure::hex_form(c.value), c.hex);
        EXPECT_EQ(measure::decimal_form(c.value), c.decimal) << c.hex;
        EXPECT_EQ(measure::power_of_two(c.value), c.power) << c.hex;
    }
}

Limit value(const Value& v) { return {LimitEnd::Value, v, 1, 0}; }
Limit does_not_end(std::int32_t rounds = 25) { return {LimitEnd::DoesNotEnd, {}, rounds, 0}; }
Limit fault(core::FaultKind kind) { return {LimitEnd::Fault, {}, 0, core::fault_bit(kind)}; }

TEST(MeasureLimits, EachEndInTextAndJson) {
    const struct {
        Limit limit;
        const char* text;
        const char* json;
    } cases[] = {
        {value(Value(core::power_of_two<double>(-1074))), "2^-1074",
         R"({"hex": "0x0.0000000000001p-1022", "decimal": "5e-324", "power": -1074})"},
        {value(Value(std::numeric_limits<float>::max())), "3.4028235e+38",
         R"({"hex": "0x1.fffffep+127", "decimal": "3.4028235e+38", "power": null})"},
        {does_not_end(), "does not end", R"({"does_not_end": true, "rounds": 25})"},
        {fault(core::FaultKind::Underflow), "ends in the underflow fault", R"({"fault": "underflow"})"},
        // The lowest of the raised exceptions names the fault.
        {{LimitEnd::Fault,
          {},
          0,
          core::fault_bit(core::FaultKind::Precision) | core::fault_bit(core::FaultKind::Overflow)},
         "ends in the overflow fault",
         R"({"fault": "overflow"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(measure::limit_text(c.limit), c.text);
        std::string j;
        measure::json::Writer w(j);
        measure::NumberForms forms;
        measure::write_limit(w, c.limit, forms);
        EXPECT_EQ(j, c.json) << c.text;
    }
}

TEST(MeasureDifferences, SameLimit) {
    const Limit one = value(Value(1.0));
    EXPECT_TRUE(measure::same_limit(one, value(Value(1.0))));
    EXPECT_FALSE(measure::same_limit(one, value(Value(1.0F))));  // another format
    EXPECT_FALSE(measure::same_limit(value(Value(0.0)), value(Value(-0.0))));
    EXPECT_TRUE(measure::same_limit(does_not_end(25), does_not_end(127)));  // whatever the bound
    EXPECT_FALSE(measure::same_limit(does_not_end(), one));
    EXPECT_TRUE(measure::same_limit(fault(core::FaultKind::Underflow), fault(core::FaultKind::Underflow)));
    EXPECT_FALSE(measure::same_limit(fault(core::FaultKind::Underflow), fault(core::FaultKind::Precision)));
}

template <class T> Limit power_limit(int e) { return value(Value(core::power_of_two<T>(e))); }

LimitDifference stops(Unit unit, core::FloatKind format, LimitId limit, Limit before) {
    return {unit, format, limit, before, does_not_end()};
}

TEST(MeasureDifferences, AWalkThatStopsEndingIsSaidInOneLineForItsUnit) {
    using core::FloatKind;
    const LimitDifference x87_walks[] = {
        stops(Unit::X87, FloatKind::Single, LimitId::SmallestSubnormal, power_limit<float>(-149)),
        stops(Unit::X87, FloatKind::Single, LimitId::Epsilon, power_limit<float>(-23)),
        stops(Unit::X87, FloatKind::Double, LimitId::SmallestSubnormal, power_limit<double>(-1074)),
        stops(Unit::X87, FloatKind::Double, LimitId::Epsilon, power_limit<double>(-52)),
        stops(Unit::X87, FloatKind::Extended, LimitId::SmallestSubnormal, power_limit<long double>(-16445)),
        stops(Unit::X87, FloatKind::Extended, LimitId::Epsilon, power_limit<long double>(-63)),
    };
    const LimitDifference ftz = {Unit::Sse, FloatKind::Double, LimitId::SmallestSubnormal, power_limit<double>(-1074),
                                 power_limit<double>(-1022)};
    const LimitDifference back = {Unit::Sse, FloatKind::Single, LimitId::Epsilon, does_not_end(),
                                  power_limit<float>(-23)};
    const LimitDifference back_double = {Unit::Sse, FloatKind::Double, LimitId::Epsilon, does_not_end(),
                                         power_limit<double>(-52)};
    const struct {
        const char* what;
        std::vector<LimitDifference> differences;
        std::vector<std::string> lines;
    } cases[] = {
        {"none", {}, {}},
        {"one", {ftz}, {"sse double min subnormal: 2^-1074 -> 2^-1022"}},
        {"one that stops ending", {x87_walks[3]}, {"x87 double epsilon: 2^-52 -> does not end"}},
        {"every format's two walks",
         {std::begin(x87_walks), std::end(x87_walks)},
         {"x87 min subnormal, epsilon of single, double, extended: 2^-149, 2^-23; 2^-1074, 2^-52; 2^-16445, 2^-63 "
          "-> does not end"}},
        {"one walk of two formats",
         {x87_walks[1], x87_walks[3]},
         {"x87 epsilon of single, double: 2^-23; 2^-52 -> does not end"}},
        {"not every limit of every format",
         {x87_walks[1], x87_walks[2], x87_walks[3]},
         {"x87 single epsilon, double min subnormal, double epsilon: 2^-23, 2^-1074, 2^-52 -> does not end"}},
        {"walks that end again", {back, back_double}, {"sse epsilon of single, double: does not end -> 2^-23; 2^-52"}},
        // The line of a group stands where its first difference does; the
        // other units' and the other way's are lines of their own.
        {"among others",
         {x87_walks[0], ftz, back, x87_walks[1], back_double},
         {"x87 min subnormal, epsilon of single: 2^-149, 2^-23 -> does not end",
          "sse double min subnormal: 2^-1074 -> 2^-1022",
          "sse epsilon of single, double: does not end -> 2^-23; 2^-52"}},
    };
    for (const auto& c : cases) EXPECT_EQ(measure::difference_lines(c.differences), c.lines) << c.what;
}

template <class T> std::string decimal_of(T x) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, x);
    return std::string(text, r.ptr);
}

// Measured on the unit under two states, each limit as the formats define
// it at the precision and rounding in force.
TEST(MeasureDifferences, MeasuredUnderTwoStates) {
    const core::FloatSetting exec = {0x037F, 0x1F80};
    const measure::StateLimits at_exec = measure::limits_under(exec);
    const auto lines = [&at_exec](const core::FloatSetting& after) {
        return measure::difference_lines(measure::differing(at_exec, measure::limits_under(after)));
    };
    EXPECT_EQ(lines(exec), std::vector<std::string>{});
    EXPECT_EQ(lines({0x037F, 0x9FC0}), (std::vector<std::string>{"sse single min subnormal: 2^-149 -> 2^-126",
                                                                 "sse double min subnormal: 2^-1074 -> 2^-1022"}));
    EXPECT_EQ(lines({0x0B7F, 0x1F80}),
              std::vector<std::string>{"x87 min subnormal, epsilon of single, double, extended: 2^-149, 2^-23; "
                                       "2^-1074, 2^-52; 2^-16445, 2^-63 -> does not end"});
    // Precision 53 bits: extended's tiny results keep 53 bits, its epsilon
    // and largest finite value are double's precision's.
    const long double largest_at_53 = std::ldexp(2.0L - std::ldexp(1.0L, -52), 16383);
    EXPECT_EQ(lines({0x027F, 0x1F80}),
              (std::vector<std::string>{
                  "x87 extended min subnormal: 2^-16445 -> 2^-16434", "x87 extended epsilon: 2^-63 -> 2^-52",
                  "x87 extended max finite: " + decimal_of(std::numeric_limits<long double>::max()) + " -> " +
                      decimal_of(largest_at_53)}));
}

}  // namespace
