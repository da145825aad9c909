#include "report/output.h"

#include <cstdio>
#include <optional>
#include <string>

#include "measure/fields.h"
#include "measure/json.h"
#include "measure/limit_words.h"
#include "measure/number_forms.h"

namespace report {
namespace {

using measure::FormatLimits;
using measure::Limit;
using measure::LimitEnd;
using measure::Unit;
using measure::UnitLimits;

// "x87_programs", "x87", "sse": the unit's key in the JSON's by_setting.
std::string setting_key(const UnitEntry& e) {
    return std::string(measure::unit_name(e.limits.unit)) + (e.origin == SettingOrigin::Programs ? "_programs" : "");
}

// What was asked for, beside the value the searches ran under.
std::string asked(const UnitEntry& e) {
    const std::string value = measure::register_hex(e.limits.control);
    switch (e.origin) {
    case SettingOrigin::Programs: return "asked for " + value + ", the programs' setting";
    case SettingOrigin::Found: return "asked for " + value + ", found at start";
    case SettingOrigin::Given: break;
    }
    return std::string("asked for ") + (e.limits.unit == Unit::X87 ? "--x87-control=" : "--mxcsr=") + value;
}

// Room for the whole JSON text of a run under the three settings (about
// 12 KB), so that it is not moved while it is made, and for one unit's.
constexpr std::size_t kJsonCapacity = 16384;
constexpr std::size_t kUnitCapacity = 4096;

// The value the searches ran under (read back from the unit) and its fields,
// with the one asked for beside it.
std::string unit_heading(const UnitEntry& e) {
    const UnitLimits& u = e.limits;
    return std::string(measure::unit_name(u.unit)) + " under " + measure::register_name(u.unit) + " " +
           measure::register_hex(u.read_back) + ": " + asked(e) + "\n  " + measure::controls_text(u.unit, u.read_back) +
           "\n  masked: " + measure::masked_text(u.unit, u.read_back) + "\n";
}

constexpr const char* kLimitLine = "  %-14s %-8s %-26s %s\n";

std::string limit_line(const char* label, const Limit& limit, measure::NumberForms& forms) {
    char line[160];
    switch (limit.end) {
    case LimitEnd::Value: {
        const measure::Forms& f = forms.of(limit.value);
        (void)std::snprintf(line, sizeof line, kLimitLine, label,
                            f.power ? ("2^" + std::to_string(*f.power)).c_str() : "", f.hex.c_str(), f.decimal.c_str());
        break;
    }
    case LimitEnd::DoesNotEnd:
        (void)std::snprintf(line, sizeof line, "  %-14s does not end (%d rounds)\n", label, int(limit.rounds));
        break;
    case LimitEnd::Fault:
        (void)std::snprintf(line, sizeof line, "  %-14s %s\n", label, measure::limit_text(limit).c_str());
        break;
    }
    return line;
}

std::string overflow_line(const measure::OverflowEnd& o, measure::NumberForms& forms) {
    char line[160];
    if (o.faulted)
        (void)std::snprintf(line, sizeof line, "  %-14s %s fault at %s, offset 0x%llX\n", "overflow",
                            measure::fault_name(o.fault), measure::instruction_name(o.opcode).c_str(),
                            static_cast<unsigned long long>(o.offset));
    else
        (void)std::snprintf(line, sizeof line, "  %-14s no fault: stored %s\n", "overflow",
                            forms.of(o.stored).decimal.c_str());
    return line;
}

// A unit's object.
std::string json_unit(const UnitEntry& e, measure::NumberForms& forms) {
    const UnitLimits& u = e.limits;
    std::string j;
    j.reserve(kUnitCapacity);
    measure::json::Writer w(j);
    w.begin_object()
        .member("unit", measure::unit_name(u.unit))
        .member("key", setting_key(e))
        .member("given", e.origin == SettingOrigin::Given)
        .member("control", measure::register_hex(u.control))
        .member("read_back", measure::register_hex(u.read_back));
    // The fields of the value the searches ran under.
    measure::write_fields(w, u.unit, u.read_back);
    w.key("formats").begin_object();
    for (const FormatLimits& f : u.formats) {
        w.key(core::format_of(f.kind).name).begin_object();
        for (const measure::LimitName& n : measure::kLimits) {
            w.key(n.key);
            measure::write_limit(w, f[n.id], forms);
        }
        w.key("overflow");
        measure::write_overflow(w, f.overflow, forms);
        w.end_object();
    }
    w.end_object().end_object();
    return j;
}

}  // namespace

std::string text_report(const Report& r) {
    std::string t;
    measure::NumberForms forms;
    for (const UnitEntry& e : r.units) {
        t += unit_heading(e);
        for (const FormatLimits& f : e.limits.formats) {
            t += core::format_of(f.kind).name;
            char heading[96];
            (void)std::snprintf(heading, sizeof heading, kLimitLine, "limit", "power", "hex", "decimal");
            t += std::string("\n") + heading;
            for (const measure::LimitName& n : measure::kLimits) t += limit_line(n.label, f[n.id], forms);
            t += overflow_line(f.overflow, forms);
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
    measure::json::Writer w(j);
    measure::NumberForms forms;
    std::vector<std::string> units;
    units.reserve(r.units.size());
    for (const UnitEntry& e : r.units) units.push_back(json_unit(e, forms));
    w.begin_object().member("schema_version", kSchemaVersion).key("units").begin_array();
    for (const std::string& u : units) w.raw(u);
    w.end_array().key("by_setting").begin_object();
    for (std::size_t i = 0; i < r.units.size(); ++i) w.key(setting_key(r.units[i])).raw(units[i]);
    w.end_object().key("properties").begin_array();
    for (const Property& p : r.properties)
        w.begin_object()
            .member("id", p.id)
            .member("property", p.sentence)
            .member("as_architecture", p.as_architecture)
            .member("measured", p.measured)
            .end_object();
    w.end_array().end_object();
    j += '\n';
    return j;
}

}  // namespace report
