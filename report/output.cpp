#include "report/output.h"

#include <cstdio>

#include "report/forms.h"
#include "report/settings.h"

namespace report {
namespace {

constexpr const char* kOrigins[3] = {"programs", "found", "given"};
constexpr const char* kOriginTexts[3] = {"the programs' setting", "found at start", "given"};

std::string hex(std::uint32_t value) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%04X", unsigned(value));
    return text;
}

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

std::string unit_heading(const UnitEntry& e) {
    const UnitLimits& u = e.limits;
    const auto origin = static_cast<unsigned>(e.origin);
    if (u.unit == Unit::X87) {
        const X87Fields f = decode_x87(static_cast<std::uint16_t>(u.control));
        return "x87 at " + hex(u.control) + " (" + kOriginTexts[origin] + "), reads back " + hex(u.read_back) +
               "\n  precision " + (f.precision_bits == 0 ? std::string("reserved") : std::to_string(f.precision_bits)) +
               " bits, rounding " + f.rounding + "\n  unmasked: " + exception_list(f.masks, false) + "\n";
    }
    const SseFields f = decode_sse(u.control);
    return "SSE at MXCSR " + hex(u.control) + " (" + kOriginTexts[origin] + ")\n  FTZ " +
           (f.flush_to_zero ? "on" : "off") + ", DAZ " + (f.denormals_are_zero ? "on" : "off") + ", rounding " +
           f.rounding + "\n  unmasked: " + exception_list(f.masks, false) + "\n";
}

std::string limit_line(const char* label, const Limit& limit) {
    char line[160];
    switch (limit.end) {
    case LimitEnd::Value: {
        const std::optional<int> power = power_of_two(limit.value);
        (void)std::snprintf(line, sizeof line, "  %-14s %-8s %-26s %s\n", label,
                            power ? ("2^" + std::to_string(*power)).c_str() : "", hex_form(limit.value).c_str(),
                            decimal_form(limit.value).c_str());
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

std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

std::string json_limit(const Limit& limit) {
    switch (limit.end) {
    case LimitEnd::DoesNotEnd: return "{\"does_not_end\": true, \"rounds\": " + std::to_string(limit.rounds) + "}";
    case LimitEnd::Fault: return "{\"fault\": " + quoted(fault_name(limit.fault)) + "}";
    case LimitEnd::Value: break;
    }
    const std::optional<int> power = power_of_two(limit.value);
    return "{\"hex\": " + quoted(hex_form(limit.value)) + ", \"decimal\": " + quoted(decimal_form(limit.value)) +
           ", \"power\": " + (power ? std::to_string(*power) : "null") + "}";
}

std::string json_masks(unsigned masks) {
    std::string list = "[";
    for (unsigned bit = 0; bit < 6; ++bit)
        if (((masks >> bit) & 1U) != 0) list += (list.size() > 1 ? ", " : "") + quoted(kExceptionNames[bit]);
    return list + "]";
}

std::string json_unit(const UnitEntry& e) {
    const UnitLimits& u = e.limits;
    std::string j = "{\"unit\": ";
    j += u.unit == Unit::X87 ? "\"x87\"" : "\"sse\"";
    j += ", \"setting\": " + quoted(kOrigins[static_cast<unsigned>(e.origin)]) +
         ", \"control\": " + quoted(hex(u.control)) + ", \"read_back\": " + quoted(hex(u.read_back));
    if (u.unit == Unit::X87) {
        const X87Fields f = decode_x87(static_cast<std::uint16_t>(u.control));
        j += ", \"precision_bits\": " +
             (f.precision_bits == 0 ? std::string("null") : std::to_string(f.precision_bits)) +
             ", \"rounding\": " + quoted(f.rounding) + ", \"masked\": " + json_masks(f.masks);
    } else {
        const SseFields f = decode_sse(u.control);
        j += std::string(", \"flush_to_zero\": ") + (f.flush_to_zero ? "true" : "false") +
             ", \"denormals_are_zero\": " + (f.denormals_are_zero ? "true" : "false") +
             ", \"rounding\": " + quoted(f.rounding) + ", \"masked\": " + json_masks(f.masks);
    }
    j += ", \"formats\": [";
    for (std::size_t i = 0; i < u.formats.size(); ++i) {
        const FormatLimits& f = u.formats[i];
        j += std::string(i == 0 ? "" : ", ") + "{\"format\": " + quoted(core::format_of(f.kind).name);
        for (const Named& n : kLimits) j += ", " + quoted(n.key) + ": " + json_limit(f.*n.limit);
        const OverflowEnd& o = f.overflow;
        j += ", \"overflow\": ";
        if (o.faulted) {
            char offset[32];
            (void)std::snprintf(offset, sizeof offset, "0x%llX", static_cast<unsigned long long>(o.offset));
            j += "{\"fault\": " + quoted(fault_name(o.fault)) +
                 ", \"instruction\": " + quoted(instruction_name(o.opcode)) + ", \"offset\": " + quoted(offset) + "}";
        } else {
            j += "{\"fault\": null, \"stored\": " + quoted(decimal_form(o.stored)) + "}";
        }
        j += "}";
    }
    return j + "]}";
}

}  // namespace

std::string text_report(const Report& r) {
    std::string t;
    for (const UnitEntry& e : r.units) {
        t += unit_heading(e);
        for (const FormatLimits& f : e.limits.formats) {
            t += core::format_of(f.kind).name;
            t += '\n';
            for (const Named& n : kLimits) t += limit_line(n.label, f.*n.limit);
            t += overflow_line(f.overflow);
        }
        t += '\n';
    }
    t += "Is this unit what the architecture says?\n";
    for (const Property& p : r.properties) {
        t += "  " + p.name + (p.as_architecture ? ": as the architecture defines\n" : ": differs\n");
        t += "    " + p.measured + "\n";
    }
    return t;
}

std::string json_report(const Report& r) {
    std::string j = "{\"units\": [";
    for (std::size_t i = 0; i < r.units.size(); ++i) j += (i == 0 ? "" : ", ") + json_unit(r.units[i]);
    j += "], \"properties\": [";
    for (std::size_t i = 0; i < r.properties.size(); ++i) {
        const Property& p = r.properties[i];
        j += std::string(i == 0 ? "" : ", ") + "{\"property\": " + quoted(p.name) +
             ", \"as_architecture\": " + (p.as_architecture ? "true" : "false") +
             ", \"measured\": " + quoted(p.measured) + "}";
    }
    return j + "]}\n";
}

}  // namespace report
