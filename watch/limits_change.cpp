/*
 * Turns two float states into the differences a reader sees: the control fields that changed and
 * the numeric limits that moved with them. decode gives the fields as words, and field_changes
 * compares two decoded states. limits_change measures each unit whose control bits differ, under
 * the old and the new state, and compare then lines the results up format by format. Differences
 * are judged on the written text, so each value is formatted before it is compared.
 */
#include "watch/limits_change.h"

#include <optional>

#include "core/float_format.h"
#include "report/forms.h"
#include "report/measure.h"
#include "report/settings.h"

namespace watch {
namespace {

std::string spaced(std::string names) {
    for (char& c : names)
        if (c == '_') c = ' ';
    return names;
}

std::string on_off(bool on) { return on ? "on" : "off"; }

void add_change(std::vector<std::string>& out, const std::string& field, const std::string& before,
                const std::string& after, const char* unit = "") {
    // The unit is written once, after the new value, and equal texts add nothing.
    if (before != after) out.push_back(field + " " + before + " -> " + after + unit);
}

// A power of two as 2^n, any other value as the shortest decimal that
// reads back as itself in its format: limreport's forms.
std::string value_text(const report::Value& v) {
    if (const std::optional<int> power = report::power_of_two(v)) return "2^" + std::to_string(*power);
    return report::decimal_form(v);
}

std::string limit_text(const report::Limit& limit) {
    // The end is checked first, because only the default case uses limit.value.
    switch (limit.end) {
    case report::LimitEnd::DoesNotEnd: return "does not end";
    case report::LimitEnd::Fault: return "ends in a fault";
    default: return value_text(limit.value);
    }
}

void compare(const report::UnitLimits& before, const report::UnitLimits& after, std::vector<LimitChange>& out) {
    struct Named {
        const char* name;
        report::Limit report::FormatLimits::*limit;
    };
    // Pointers to members let one loop in compare read the same limit from both states; the
    // table's order is the order of the output within a format.
    static constexpr Named kLimits[] = {
        {"smallest value", &report::FormatLimits::smallest_subnormal},
        {"smallest normal", &report::FormatLimits::smallest_normal},
        {"epsilon", &report::FormatLimits::epsilon},
        {"largest power of two", &report::FormatLimits::largest_power_of_two},
        {"largest finite", &report::FormatLimits::largest_finite},
    };
    const std::string unit = before.unit == report::Unit::X87 ? "x87 " : "SSE ";
    // Formats are paired by index, so both arguments must come from the same unit; the unit and
    // format names are taken from before alone.
    for (std::size_t i = 0; i < before.formats.size() && i < after.formats.size(); ++i) {
        for (const Named& n : kLimits) {
            const std::string b = limit_text(before.formats[i].*n.limit);
            const std::string a = limit_text(after.formats[i].*n.limit);
            if (b != a) out.push_back({unit + core::format_of(before.formats[i].kind).name, n.name, b, a});
        }
    }
}

}  // namespace

DecodedState decode(FloatState state) {
    const report::X87Fields x87 = report::decode_x87(state.x87_control);
    const report::SseFields sse = report::decode_sse(state.mxcsr);
    return {x87.precision_bits,
            spaced(x87.rounding),
            spaced(report::exception_list(x87.masks, true)),
            sse.flush_to_zero,
            sse.denormals_are_zero,
            spaced(sse.rounding),
            spaced(report::exception_list(sse.masks, true))};
}

std::vector<std::string> field_changes(FloatState before, FloatState after) {
    const DecodedState b = decode(before);
    const DecodedState a = decode(after);
    std::vector<std::string> out;
    auto bits = [](int n) { return n == 0 ? std::string("reserved") : std::to_string(n); };
    // The unit is dropped when the new value is the reserved one: "precision 64 -> reserved", but
    // "precision reserved -> 53 bits".
    add_change(out, "precision", bits(b.precision_bits), bits(a.precision_bits), a.precision_bits == 0 ? "" : " bits");
    add_change(out, "x87 rounding", b.x87_rounding, a.x87_rounding);
    add_change(out, "x87 masked", b.x87_masked, a.x87_masked);
    add_change(out, "FTZ", on_off(b.flush_to_zero), on_off(a.flush_to_zero));
    add_change(out, "DAZ", on_off(b.denormals_are_zero), on_off(a.denormals_are_zero));
    add_change(out, "SSE rounding", b.sse_rounding, a.sse_rounding);
    add_change(out, "SSE masked", b.sse_masked, a.sse_masked);
    return out;
}

std::vector<LimitChange> limits_change(FloatState before, FloatState after) {
    // Measured first, then compared and written only under the ABI's
    // settings: under DAZ a subnormal value reads as zero.
    std::vector<report::UnitLimits> measured;
    // A unit whose control bits are equal is not measured at all, so two equal states give an
    // empty list.
    if (before.x87_control != after.x87_control) {
        measured.push_back(report::measure_x87(before.x87_control));
        measured.push_back(report::measure_x87(after.x87_control));
    }
    if (before.mxcsr != after.mxcsr) {
        measured.push_back(report::measure_sse(before.mxcsr));
        measured.push_back(report::measure_sse(after.mxcsr));
    }
    report::load_default_settings();
    std::vector<LimitChange> out;
    // Even indexes hold a before and the next odd ones its after, which is why each unit above
    // pushes exactly two. With both units changed, the rounds compare 0 with 1 and 2 with 3.
    for (std::size_t i = 0; i + 1 < measured.size(); i += 2) compare(measured[i], measured[i + 1], out);
    return out;
}

}  // namespace watch
