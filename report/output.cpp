#include "report/output.h"

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/x87_rounds.h"
#include "report/forms.h"
#include "report/settings.h"

namespace report {
namespace {

// Where a unit's setting came from, in the JSON's words.
constexpr const char* kOrigins[3] = {"programs", "found", "given"};

std::string hex(std::uint32_t value) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%04X", unsigned(value));
    return text;
}

const char* unit_name(Unit unit) { return unit == Unit::X87 ? "x87" : "sse"; }

// "x87_programs", "sse_found": the unit's key in the JSON's by_setting.
std::string setting_key(const UnitEntry& e) {
    return std::string(unit_name(e.limits.unit)) + "_" + kOrigins[static_cast<unsigned>(e.origin)];
}

// What was asked for, beside the value the searches ran under.
std::string asked(const UnitEntry& e) {
    const std::string value = hex(e.limits.control);
    switch (e.origin) {
    case SettingOrigin::Programs: return "asked for " + value + ", the programs' setting";
    case SettingOrigin::Found: return "asked for " + value + ", found at start";
    case SettingOrigin::Given: break;
    }
    return std::string("asked for ") + (e.limits.unit == Unit::X87 ? "--x87-control=" : "--mxcsr=") + value;
}

// Room for the whole JSON text of a run under the three settings (about
// 12 KB), so that it is not moved while it is made.
constexpr std::size_t kJsonCapacity = 16384;

struct Named {
    const char* key;
    const char* label;
    const Limit FormatLimits::*limit;
};
constexpr Named kLimits[5] = {
    {"smallest_subnormal", "min subnormal", &FormatLimits::smallest_subnormal},
    {"smallest_normal", "min normal", &FormatLimits::smallest_normal},
    {"epsilon", "epsilon", &FormatLimits::epsilon},
    {"largest_power_of_two", "max power of 2", &FormatLimits::largest_power_of_two},
    {"largest_finite", "max finite", &FormatLimits::largest_finite},
};

std::string fault_name(core::FaultSet set) {
    return kExceptionNames[static_cast<unsigned>(core::lowest_fault(set)) % 6];
}

// The value the searches ran under (read back from the unit) and its fields,
// with the one asked for beside it.
std::string unit_heading(const UnitEntry& e) {
    const UnitLimits& u = e.limits;
    if (u.unit == Unit::X87) {
        const X87Fields f = decode_x87(static_cast<std::uint16_t>(u.read_back));
        // The precision control field's two bits, as the manuals write them.
        const unsigned field = (u.read_back >> 8) & 3U;
        const std::string precision = std::string("precision control ") + char('0' + (field >> 1)) +
                                      char('0' + (field & 1U)) + ", " +
                                      (f.precision_bits == 0 ? "reserved" : std::to_string(f.precision_bits) + " bits");
        return "x87 under " + hex(u.read_back) + ": " + asked(e) + "\n  " + precision + "; rounding " + f.rounding +
               "\n  masked: " + exception_list(f.masks, true) + "\n";
    }
    const SseFields f = decode_sse(u.read_back);
    return "sse under MXCSR " + hex(u.read_back) + ": " + asked(e) + "\n  flush_to_zero " +
           (f.flush_to_zero ? "on" : "off") + ", denormals_are_zero " + (f.denormals_are_zero ? "on" : "off") +
           "; rounding " + f.rounding + "\n  masked: " + exception_list(f.masks, true) + "\n";
}

constexpr const char* kLimitLine = "  %-14s %-8s %-26s %s\n";

std::string limit_line(const char* label, const Limit& limit) {
    char line[160];
    switch (limit.end) {
    case LimitEnd::Value: {
        const std::optional<int> power = power_of_two(limit.value);
        (void)std::snprintf(line, sizeof line, kLimitLine, label, power ? ("2^" + std::to_string(*power)).c_str() : "",
                            hex_form(limit.value).c_str(), decimal_form(limit.value).c_str());
        break;
    }
    case LimitEnd::DoesNotEnd:
        (void)std::snprintf(line, sizeof line, "  %-14s does not end (%d rounds)\n", label, int(limit.rounds));
        break;
    case LimitEnd::Fault:
        (void)std::snprintf(line, sizeof line, "  %-14s ends in the %s fault\n", label,
                            fault_name(limit.fault).c_str());
        break;
    }
    return line;
}

std::string overflow_line(const OverflowEnd& o) {
    char line[160];
    if (o.faulted)
        (void)std::snprintf(line, sizeof line, "  %-14s %s fault at %s, offset 0x%llX\n", "overflow",
                            fault_name(o.fault).c_str(), instruction_name(o.opcode).c_str(),
                            static_cast<unsigned long long>(o.offset));
    else
        (void)std::snprintf(line, sizeof line, "  %-14s no fault: stored %s\n", "overflow",
                            decimal_form(o.stored).c_str());
    return line;
}

// s between quotes, a quote or backslash in it escaped; the runs between
// them appended whole.
std::string quoted(std::string_view s) {
    std::string q;
    q.reserve(s.size() + 2);
    q += '"';
    for (std::size_t from = 0;;) {
        const std::size_t at = s.find_first_of("\"\\", from);
        q.append(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        q += '\\';
        q += s[at];
        from = at + 1;
    }
    q += '"';
    return q;
}

// The number forms of the values written so far, each made once: the x87
// under the programs' setting and under the one found mostly end at the
// same values, and a value's decimal form is the costly part of the text.
// Values are told apart by their stored bits (0 from -0).
struct Forms {
    Value value;
    std::string hex;
    std::string decimal;
    std::optional<int> power;
};
class NumberForms {
public:
    const Forms& of(const Value& v) {
        for (const Forms& f : known_)
            if (same_bits(f.value, v)) return f;
        known_.push_back(Forms{v, hex_form(v), decimal_form(v), power_of_two(v)});
        return known_.back();
    }

private:
    static bool same_bits(const Value& a, const Value& b) {
        if (a.index() != b.index()) return false;
        return std::visit(
            [&b](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                return core::x87::StoredWords<T>::of(x) == core::x87::StoredWords<T>::of(std::get<T>(b));
            },
            a);
    }
    std::deque<Forms> known_;  // stays in place as it grows
};

std::string json_limit(const Limit& limit, NumberForms& forms) {
    switch (limit.end) {
    case LimitEnd::DoesNotEnd: return "{\"does_not_end\": true, \"rounds\": " + std::to_string(limit.rounds) + "}";
    case LimitEnd::Fault: return "{\"fault\": " + quoted(fault_name(limit.fault)) + "}";
    case LimitEnd::Value: break;
    }
    const Forms& value = forms.of(limit.value);
    std::string j = "{\"hex\": ";
    j.reserve(96);
    j += quoted(value.hex);
    j += ", \"decimal\": ";
    j += quoted(value.decimal);
    j += ", \"power\": ";
    j += value.power ? std::to_string(*value.power) : "null";
    j += '}';
    return j;
}

std::string json_masks(unsigned masks) {
    std::string list = "[";
    for (unsigned bit = 0; bit < 6; ++bit)
        if (((masks >> bit) & 1U) != 0) list += (list.size() > 1 ? ", " : "") + quoted(kExceptionNames[bit]);
    return list + "]";
}

// A unit's object, appended to j.
void append_json_unit(std::string& j, const UnitEntry& e, NumberForms& forms) {
    const UnitLimits& u = e.limits;
    j += "{\"unit\": " + quoted(unit_name(u.unit));
    j += ", \"setting\": " + quoted(kOrigins[static_cast<unsigned>(e.origin)]) +
         ", \"control\": " + quoted(hex(u.control)) + ", \"read_back\": " + quoted(hex(u.read_back));
    // The fields of the value the searches ran under.
    if (u.unit == Unit::X87) {
        const X87Fields f = decode_x87(static_cast<std::uint16_t>(u.read_back));
        j += ", \"precision_bits\": " +
             (f.precision_bits == 0 ? std::string("null") : std::to_string(f.precision_bits)) +
             ", \"rounding\": " + quoted(f.rounding) + ", \"masked\": " + json_masks(f.masks);
    } else {
        const SseFields f = decode_sse(u.read_back);
        j += std::string(", \"flush_to_zero\": ") + (f.flush_to_zero ? "true" : "false") +
             ", \"denormals_are_zero\": " + (f.denormals_are_zero ? "true" : "false") +
             ", \"rounding\": " + quoted(f.rounding) + ", \"masked\": " + json_masks(f.masks);
    }
    j += ", \"formats\": [";
    for (std::size_t i = 0; i < u.formats.size(); ++i) {
        const FormatLimits& f = u.formats[i];
        j += std::string(i == 0 ? "" : ", ") + "{\"format\": " + quoted(core::format_of(f.kind).name);
        for (const Named& n : kLimits) j += ", " + quoted(n.key) + ": " + json_limit(f.*n.limit, forms);
        const OverflowEnd& o = f.overflow;
        j += ", \"overflow\": ";
        if (o.faulted) {
            char offset[32];
            (void)std::snprintf(offset, sizeof offset, "0x%llX", static_cast<unsigned long long>(o.offset));
            j += "{\"fault\": " + quoted(fault_name(o.fault)) +
                 ", \"instruction\": " + quoted(instruction_name(o.opcode)) + ", \"offset\": " + quoted(offset) + "}";
        } else {
            j += "{\"fault\": null, \"stored\": " + quoted(forms.of(o.stored).decimal) + "}";
        }
        j += "}";
    }
    j += "]}";
}

}  // namespace

std::string text_report(const Report& r) {
    std::string t;
    for (const UnitEntry& e : r.units) {
        t += unit_heading(e);
        for (const FormatLimits& f : e.limits.formats) {
            t += core::format_of(f.kind).name;
            char heading[96];
            (void)std::snprintf(heading, sizeof heading, kLimitLine, "limit", "power", "hex", "decimal");
            t += std::string("\n") + heading;
            for (const Named& n : kLimits) t += limit_line(n.label, f.*n.limit);
            t += overflow_line(f.overflow);
        }
        t += '\n';
    }
    t += "Is this unit what the architecture says?\n";
    for (const Property& p : r.properties) {
        t += "  " + p.id + (p.as_architecture ? ": as the architecture defines\n" : ": differs\n");
        t += "    " + p.sentence + "\n    measured: " + p.measured + "\n";
    }
    return t;
}

std::string json_report(const Report& r) {
    // Each unit's object is written twice, in the list and under its key:
    // made once and copied. The text is made in one string reserved for it
    // at once, as every new page the heap grows into costs a page fault.
    std::string j;
    j.reserve(kJsonCapacity);
    j += "{\"schema_version\": " + std::to_string(kSchemaVersion) + ", \"units\": [";
    NumberForms forms;
    std::vector<std::pair<std::size_t, std::size_t>> units;  // each object's place in j
    units.reserve(r.units.size());
    for (std::size_t i = 0; i < r.units.size(); ++i) {
        if (i != 0) j += ", ";
        const std::size_t at = j.size();
        append_json_unit(j, r.units[i], forms);
        units.emplace_back(at, j.size() - at);
    }
    j += "], \"by_setting\": {";
    for (std::size_t i = 0; i < r.units.size(); ++i) {
        j += (i == 0 ? "" : ", ") + quoted(setting_key(r.units[i])) + ": ";
        j.append(j, units[i].first, units[i].second);
    }
    j += "}, \"properties\": [";
    for (std::size_t i = 0; i < r.properties.size(); ++i) {
        const Property& p = r.properties[i];
        j += std::string(i == 0 ? "" : ", ") + "{\"id\": " + quoted(p.id) + ", \"property\": " + quoted(p.sentence) +
             ", \"as_architecture\": " + (p.as_architecture ? "true" : "false") +
             ", \"measured\": " + quoted(p.measured) + "}";
    }
    j += "]}\n";
    return j;
}

}  // namespace report
