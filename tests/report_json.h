// limreport's JSON read as a script reads it: the program run with its
// standard output in a file, that file read by python3's json module in a
// script that prints what the tests compare, one item a line; and each
// limit held against what the format defines.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/float_format.h"
#include "tests/harness.h"

namespace report_json {

inline constexpr const char* kPython = "/usr/bin/python3";

// One line per item: "schema N"; per unit "unit I KEY GIVEN READ_BACK" and
// "by_setting KEY I" for the unit of the keyed object equal to units[I];
// per limit "limit I FORMAT KEY" then "does_not_end", "fault NAME" or
// "value HEX DECIMAL POWER"; per doubling past the largest power "overflow I
// FORMAT" then "fault NAME" or "stored DECIMAL"; per property "property ID
// true|false", in the report's order.
inline constexpr const char* kFlatten = R"(
import json, sys
d = json.load(open(sys.argv[1]))
print("schema", d["schema_version"])
for i, u in enumerate(d["units"]):
    print("unit", i, u["key"], str(u["given"]).lower(), u["read_back"])
for key, keyed in d["by_setting"].items():
    print("by_setting", key, " ".join(str(i) for i, u in enumerate(d["units"]) if u == keyed))
for i, u in enumerate(d["units"]):
    for name, f in u["formats"].items():
        for k in ("smallest_subnormal", "smallest_normal", "epsilon", "largest_power_of_two", "largest_finite"):
            v = f[k]
            if v.get("does_not_end"):
                end = "does_not_end"
            elif "fault" in v:
                end = "fault " + v["fault"]
            else:
                end = " ".join(["value", v["hex"], v["decimal"], "null" if v["power"] is None else str(v["power"])])
            print("limit", i, name, k, end)
        o = f["overflow"]
        print("overflow", i, name, "stored " + o["stored"] if o["fault"] is None else "fault " + o["fault"])
for p in d["properties"]:
    print("property", p["id"], str(p["as_architecture"]).lower())
)";

struct Parsed {
    int status = -1;    // limreport's exit status
    std::string error;  // its standard error, then python3's where the JSON did not read
    std::string schema;
    std::vector<std::string> units;                          // "KEY GIVEN READ_BACK", in the list's order
    std::map<std::string, std::string> by_setting;           // key -> the index of the same unit in the list
    std::map<std::string, std::vector<std::string>> limits;  // "I FORMAT KEY" -> its end's words
    std::map<std::string, std::string> overflow;             // "I FORMAT" -> "fault NAME" or "stored DECIMAL"
    std::vector<std::string> property_ids;
    std::map<std::string, bool> properties;
};

// Runs `argv` (limreport --json and its options, after an emulator where one
// is given) and reads its JSON.
inline Parsed run_json(const std::vector<std::string>& argv) {
    const harness::TempDir dir;
    const std::string json = dir.path("report.json");
    const harness::Result r = harness::run(argv, {harness::Redirect::File, json});
    Parsed p;
    p.status = r.status;
    p.error = r.err;
    const harness::Result flat = harness::run({kPython, "-c", kFlatten, json});
    if (flat.status != 0) {
        p.error += "python3: " + flat.err;
        return p;
    }
    std::istringstream lines(flat.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.size() == 2 && w[0] == "schema") {
            p.schema = w[1];
        } else if (w.size() == 5 && w[0] == "unit") {
            p.units.push_back(w[2] + " " + w[3] + " " + w[4]);
        } else if (!w.empty() && w[0] == "by_setting") {
            p.by_setting[w[1]] = w.size() == 3 ? w[2] : "no equal unit, or several";
        } else if (w.size() >= 5 && w[0] == "limit") {
            p.limits[w[1] + " " + w[2] + " " + w[3]] = std::vector<std::string>(w.begin() + 4, w.end());
        } else if (w.size() == 5 && w[0] == "overflow") {
            p.overflow[w[1] + " " + w[2]] = w[3] + " " + w[4];
        } else if (w.size() == 3 && w[0] == "property") {
            p.property_ids.push_back(w[1]);
            p.properties[w[1]] = w[2] == "true";
        }
    }
    return p;
}

// What a limit is by the format's definition under a setting.
struct Expect {
    enum Kind { Power, Finite, DoesNotEnd, Fault } kind;
    int power = 0;             // Power: 2^power; Finite: (2 − 2^(1 − bits)) · 2^power
    int significand_bits = 0;  // Finite: the precision in force
    std::string fault;         // Fault: the exception's name
};
inline Expect power(int p) { return {Expect::Power, p, 0, {}}; }
inline Expect finite(int bits, int p) { return {Expect::Finite, p, bits, {}}; }
inline Expect does_not_end() { return {Expect::DoesNotEnd, 0, 0, {}}; }
inline Expect fault(const std::string& name) { return {Expect::Fault, 0, 0, name}; }

template <class T> T expected_value(const Expect& e) {
    if (e.kind == Expect::Power) return std::ldexp(T(1), e.power);
    return std::ldexp(T(2) - std::ldexp(T(1), 1 - e.significand_bits), e.power);
}

template <class T> std::string hex_of(T x) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, x, std::chars_format::hex);
    return "0x" + std::string(text, r.ptr);
}

template <class T> T read_back(const std::string& text) {
    if constexpr (sizeof(T) == sizeof(float))
        return std::strtof(text.c_str(), nullptr);
    else if constexpr (sizeof(T) == sizeof(double))
        return std::strtod(text.c_str(), nullptr);
    else
        return std::strtold(text.c_str(), nullptr);
}

inline std::string words_of(const std::vector<std::string>& got) {
    std::string s;
    for (const std::string& w : got) s += (s.empty() ? "" : " ") + w;
    return s;
}

// A limit's end against what is expected: a value's hex form is the
// expected value's, its decimal and its hex read back as it, and its power
// is given exactly where it is one.
template <class T> std::string check(const std::vector<std::string>& got, const Expect& e) {
    switch (e.kind) {
    case Expect::DoesNotEnd: return got == std::vector<std::string>{"does_not_end"} ? "" : words_of(got);
    case Expect::Fault: return got == std::vector<std::string>{"fault", e.fault} ? "" : words_of(got);
    case Expect::Power:
    case Expect::Finite: break;
    }
    if (got.size() != 4 || got[0] != "value") return words_of(got);
    const T x = expected_value<T>(e);
    if (got[1] != hex_of(x)) return "hex " + got[1] + ", not " + hex_of(x);
    if (read_back<T>(got[2]) != x) return "decimal " + got[2] + " does not read back as " + hex_of(x);
    if (read_back<T>(got[1]) != x) return "hex does not read back";
    const std::string want_power = e.kind == Expect::Power ? std::to_string(e.power) : "null";
    return got[3] == want_power ? "" : "power " + got[3] + ", not " + want_power;
}

// A format's five limits, in the order of the report's keys.
struct Limits {
    Expect subnormal, normal, epsilon, power, finite;
};

// What the format defines at `precision` bits: epsilon 2^(1 − p), the
// largest finite value (2 − 2^(1 − p))·2^emax; subnormal_exponent is where
// halving 1 stops making a value. Rounding upward neither the walk to zero
// nor the one to epsilon ends.
inline Limits defined(const core::FloatFormat& f, int precision, int subnormal_exponent, bool upward) {
    return {upward ? does_not_end() : power(subnormal_exponent), power(f.smallest_normal_exponent()),
            upward ? does_not_end() : power(1 - precision), power(f.largest_power_exponent()),
            finite(precision, f.largest_power_exponent())};
}
// The format's own: 2^(emin − p + 1), 2^emin, 2^(1 − p), 2^emax, (2 − 2^(1 − p))·2^emax.
inline Limits own(const core::FloatFormat& f, bool upward = false) {
    return defined(f, f.significand_bits, f.smallest_subnormal_exponent(), upward);
}

// What in unit `unit`'s format `f` differs from `want`; empty when nothing.
inline std::string mismatches(const Parsed& p, int unit, const core::FloatFormat& f, const Limits& want) {
    const std::string at = std::to_string(unit) + " " + f.name + " ";
    const std::pair<const char*, const Expect*> keys[5] = {{"smallest_subnormal", &want.subnormal},
                                                           {"smallest_normal", &want.normal},
                                                           {"epsilon", &want.epsilon},
                                                           {"largest_power_of_two", &want.power},
                                                           {"largest_finite", &want.finite}};
    std::string wrong;
    for (const auto& [key, expect] : keys) {
        const auto found = p.limits.find(at + key);
        std::string why = "missing";
        if (found != p.limits.end()) {
            switch (f.kind) {
            case core::FloatKind::Single: why = check<float>(found->second, *expect); break;
            case core::FloatKind::Double: why = check<double>(found->second, *expect); break;
            case core::FloatKind::Extended: why = check<long double>(found->second, *expect); break;
            }
        }
        if (!why.empty()) wrong.append(at).append(key).append(": ").append(why).append("; ");
    }
    return wrong;
}

}  // namespace report_json
