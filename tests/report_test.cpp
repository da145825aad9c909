// limreport run as a script runs it: its JSON parsed by python3's json
// module, every limit of every format checked against the formats'
// definitions under each setting (at -O2 and at -O0), the keys a script
// finds a unit and a property by, the table's headings and width, the
// options, the exit statuses and every way the output can be lost; under
// the emulators, the properties that differ. The number forms and the
// fields of a setting in-process.
#include <gtest/gtest.h>

#include <unistd.h>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/float_format.h"
#include "report/forms.h"
#include "report/settings.h"
#include "tests/harness.h"
#include "tests/report_json.h"

namespace {

constexpr const char* kLimreport = LIMREPORT_PATH;
constexpr const char* kLimreportO0 = LIMREPORT_O0_PATH;

// One line per item: "schema N"; per unit "unit I KEY READ_BACK", KEY its
// setting's key, and "by_setting KEY I" for the unit of the keyed object
// equal to units[I]; per limit "I format key end hex decimal power"; per
// doubling "overflow I format fault NAME" or "overflow I format stored
// DECIMAL"; per property "property id true|false" in the report's order.
constexpr const char* kFlatten = R"(
import json, sys
d = json.load(open(sys.argv[1]))
print("schema", d["schema_version"])
for i, u in enumerate(d["units"]):
    print("unit", i, u["unit"] + "_" + u["setting"], u["read_back"])
for key, keyed in d["by_setting"].items():
    print("by_setting", key, " ".join(str(i) for i, u in enumerate(d["units"]) if u == keyed))
for i, u in enumerate(d["units"]):
    for f in u["formats"]:
        for k in ("smallest_subnormal", "smallest_normal", "epsilon", "largest_power_of_two", "largest_finite"):
            v = f[k]
            if v.get("does_not_end"):
                print(i, f["format"], k, "does_not_end", "-", "-", "-")
            elif "fault" in v:
                print(i, f["format"], k, "fault", "-", "-", "-")
            else:
                print(i, f["format"], k, "value", v["hex"], v["decimal"], "null" if v["power"] is None else v["power"])
        o = f["overflow"]
        print("overflow", i, f["format"], *(("fault", o["fault"]) if o["fault"] else ("stored", o["stored"])))
for p in d["properties"]:
    print("property", p["id"], str(p["as_architecture"]).lower())
)";

struct Parsed {
    std::string schema;
    std::vector<std::string> units;                          // "KEY READ_BACK", in the list's order
    std::map<std::string, std::string> by_setting;           // key -> the index of the same unit in the list
    std::map<std::string, std::vector<std::string>> limits;  // "unit format key" -> end hex decimal power
    std::map<std::string, std::string> overflow;             // "unit format" -> "fault NAME" or "stored DECIMAL"
    std::vector<std::string> property_ids;
    std::map<std::string, bool> properties;
    int status = -1;
    std::string error;
};

Parsed run_json(const char* program, const std::vector<std::string>& args, const std::string& emulator = "") {
    std::vector<std::string> argv;
    if (!emulator.empty()) argv = {emulator};
    if (emulator.find("valgrind") != std::string::npos) argv.insert(argv.end(), {"-q", "--tool=none"});
    argv.emplace_back(program);
    argv.emplace_back("--json");
    argv.insert(argv.end(), args.begin(), args.end());
    const report_json::Flattened flat = report_json::run_flattened(argv, kFlatten);
    Parsed p;
    p.status = flat.status;
    p.error = flat.error;
    std::istringstream lines(flat.lines);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.size() == 2 && w[0] == "schema") {
            p.schema = w[1];
        } else if (w.size() == 4 && w[0] == "unit") {
            p.units.push_back(w[2] + " " + w[3]);
        } else if (w[0] == "by_setting") {
            p.by_setting[w[1]] = w.size() == 3 ? w[2] : "no equal unit, or several";
        } else if (w.size() == 5 && w[0] == "overflow") {
            p.overflow[w[1] + " " + w[2]] = w[3] + " " + w[4];
        } else if (w.size() == 3 && w[0] == "property") {
            p.property_ids.push_back(w[1]);
            p.properties[w[1]] = w[2] == "true";
        } else if (w.size() == 7) {
            p.limits[w[0] + " " + w[1] + " " + w[2]] = {w[3], w[4], w[5], w[6]};
        }
    }
    return p;
}
Parsed run_json(const std::vector<std::string>& args) { return run_json(kLimreport, args); }

// What a limit is by the format's definition, under a mode.
struct Expect {
    enum Kind { Power, Value, DoesNotEnd } kind;
    int power = 0;             // Power: 2^power
    int significand_bits = 0;  // Value: (2 − 2^(1 − bits)) · 2^power, the largest finite at that precision
};
Expect power(int p) { return {Expect::Power, p, 0}; }
Expect finite(int bits, int p) { return {Expect::Value, p, bits}; }
Expect does_not_end() { return {Expect::DoesNotEnd}; }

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

// The hex form is the expected value's; the decimal reads back as it; the
// power is given exactly where the value is one.
template <class T> std::string check(const std::vector<std::string>& got, const Expect& e) {
    if (e.kind == Expect::DoesNotEnd) return got[0] == "does_not_end" ? "" : "ends: " + got[1];
    if (got[0] != "value") return "no value: " + got[0];
    const T x = expected_value<T>(e);
    if (got[1] != hex_of(x)) return "hex " + got[1] + ", not " + hex_of(x);
    if (read_back<T>(got[2]) != x) return "decimal " + got[2] + " does not read back as " + hex_of(x);
    if (read_back<T>(got[1]) != x) return "hex does not read back";
    const std::string want_power = e.kind == Expect::Power ? std::to_string(e.power) : "null";
    return got[3] == want_power ? "" : "power " + got[3] + ", not " + want_power;
}

struct FormatRow {
    Expect subnormal, normal, epsilon, power, finite;
};

// The format's own limits: 2^(emin − p + 1), 2^emin, 2^(1 − p), 2^emax, (2 − 2^(1 − p))·2^emax.
FormatRow own(const core::FloatFormat& f) {
    return {power(f.smallest_subnormal_exponent()), power(f.smallest_normal_exponent()), power(1 - f.significand_bits),
            power(f.largest_power_exponent()), finite(f.significand_bits, f.largest_power_exponent())};
}

std::string check_format(const Parsed& p, int unit, const core::FloatFormat& f, const FormatRow& row) {
    const std::string at = std::to_string(unit) + " " + f.name + " ";
    const std::pair<const char*, const Expect*> keys[5] = {{"smallest_subnormal", &row.subnormal},
                                                           {"smallest_normal", &row.normal},
                                                           {"epsilon", &row.epsilon},
                                                           {"largest_power_of_two", &row.power},
                                                           {"largest_finite", &row.finite}};
    std::string wrong;
    for (const auto& [key, expect] : keys) {
        const auto found = p.limits.find(at + key);
        if (found == p.limits.end()) return "no " + at + key;
        std::string why;
        switch (f.kind) {
        case core::FloatKind::Single: why = check<float>(found->second, *expect); break;
        case core::FloatKind::Double: why = check<double>(found->second, *expect); break;
        case core::FloatKind::Extended: why = check<long double>(found->second, *expect); break;
        }
        if (why.empty()) continue;
        wrong += at;
        wrong += key;
        wrong += ": " + why + "; ";
    }
    return wrong;
}

const core::FloatFormat& kSingle = core::kFormats[0];
const core::FloatFormat& kDouble = core::kFormats[1];
const core::FloatFormat& kExtended = core::kFormats[2];

TEST(Report, EveryLimitOfTheX87UnderEachControlWord) {
    FormatRow up_single = own(kSingle);
    FormatRow up_double = own(kDouble);
    FormatRow up_extended = own(kExtended);
    // Rounding upward, halving the smallest subnormal gives it back and 1 plus
    // any positive value stays above 1: neither walk ends. The smallest
    // normal and the largest finite value come from the format's own epsilon.
    for (FormatRow* r : {&up_single, &up_double, &up_extended}) r->subnormal = r->epsilon = does_not_end();
    const struct Case {
        const char* control;
        FormatRow single, double_, extended;
        const char* why;
    } cases[] = {
        {"1332", own(kSingle), own(kDouble), own(kExtended), "the programs' setting: 64 bits, to nearest"},
        {"037F", own(kSingle), own(kDouble), own(kExtended), "64 bits, to nearest, everything masked"},
        // Results rounded to 53 bits, even the tiny ones: in extended, halving
        // 1 ends at 2^(-16382 - 52), 1 + 2^-53 is 1, the largest finite is
        // (2 - 2^-52)·2^16383; single and double are not narrower than 53.
        {"027F",
         own(kSingle),
         own(kDouble),
         {power(-16434), power(-16382), power(-52), power(16383), finite(53, 16383)},
         "precision control at 53 bits"},
        // The same at 24 bits: double's epsilon becomes 2^-23 too, its
        // subnormals are still made exactly (powers of two need one bit).
        {"007F",
         own(kSingle),
         {power(-1074), power(-1022), power(-23), power(1023), finite(24, 1023)},
         {power(-16405), power(-16382), power(-23), power(16383), finite(24, 16383)},
         "precision control at 24 bits"},
        // Downward and toward zero: the half of the smallest subnormal goes to
        // 0, 1 + 2^-p to 1, the doubling past the largest power to the
        // largest finite value: every limit as to nearest.
        {"077F", own(kSingle), own(kDouble), own(kExtended), "rounding downward"},
        {"0F7F", own(kSingle), own(kDouble), own(kExtended), "rounding toward zero"},
        {"0B7F", up_single, up_double, up_extended, "rounding upward"},
    };
    for (const char* program : {kLimreport, kLimreportO0}) {
        for (const Case& c : cases) {
            const Parsed p = run_json(program, {std::string("--x87-control=") + c.control});
            ASSERT_TRUE(p.status == 0 || p.status == 2) << program << " " << c.control << p.error;
            std::string wrong;
            for (const int unit : {0, 1}) {
                // Unit 0 is always the programs' setting.
                wrong += check_format(p, unit, kSingle, unit == 0 ? own(kSingle) : c.single);
                wrong += check_format(p, unit, kDouble, unit == 0 ? own(kDouble) : c.double_);
                wrong += check_format(p, unit, kExtended, unit == 0 ? own(kExtended) : c.extended);
            }
            EXPECT_EQ(wrong, "") << program << " " << c.control << " (" << c.why << ")";
        }
    }
}

TEST(Report, EveryLimitOfSseUnderFlushToZeroAndDenormalsAreZero) {
    // FTZ: the first result below the smallest normal is flushed to 0, so the
    // walk to zero ends at the smallest normal. DAZ alone: that subnormal
    // result is made, and the next halving reads it as 0. Either way the
    // halving of 1 + eps below the smallest normal is not exact.
    FormatRow ftz_single = own(kSingle);
    FormatRow ftz_double = own(kDouble);
    ftz_single.subnormal = power(-126);
    ftz_double.subnormal = power(-1022);
    FormatRow daz_single = own(kSingle);
    FormatRow daz_double = own(kDouble);
    daz_single.subnormal = power(-127);
    daz_double.subnormal = power(-1023);
    const struct Case {
        const char* mxcsr;
        FormatRow single, double_;
    } cases[] = {
        {"1F80", own(kSingle), own(kDouble)},
        {"9F80", ftz_single, ftz_double},
        {"1FC0", daz_single, daz_double},
        {"9FC0", ftz_single, ftz_double},
    };
    for (const char* program : {kLimreport, kLimreportO0}) {
        for (const Case& c : cases) {
            const Parsed p = run_json(program, {std::string("--mxcsr=") + c.mxcsr});
            ASSERT_EQ(p.status, 0) << program << " " << c.mxcsr << p.error;
            EXPECT_EQ(check_format(p, 2, kSingle, c.single) + check_format(p, 2, kDouble, c.double_), "")
                << program << " " << c.mxcsr;
        }
    }
}

std::vector<std::string> differing(const Parsed& p) {
    std::vector<std::string> ids;
    for (const auto& [id, holds] : p.properties)
        if (!holds) ids.push_back(id);
    return ids;
}

// The properties' keys, in the report's order: the manual page promises
// them to scripts.
const std::vector<std::string> kPropertyIds = {"control_word_kept",
                                               "overflow_fault",
                                               "extended_significand_64",
                                               "subnormals",
                                               "x87_precision_control",
                                               "x87_rounding_control",
                                               "sse_rounding_control",
                                               "ftz",
                                               "daz"};

TEST(Report, OnThisUnitEveryPropertyHoldsUnderItsKey) {
    const Parsed p = run_json({});
    EXPECT_EQ(p.status, 0) << p.error;
    EXPECT_EQ(p.schema, "1");
    EXPECT_EQ(p.property_ids, kPropertyIds);
    EXPECT_EQ(differing(p), std::vector<std::string>{});
}

TEST(Report, AUnitIsFoundByItsSettingsKey) {
    // Each key's unit is the list's unit of that setting; x87 read back with
    // reserved bit 6 set, MXCSR with every exception masked (the searches'
    // own), both as the architecture defines them.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> units;
    } cases[] = {
        {{}, {"x87_programs 0x1372", "x87_found 0x037F", "sse_found 0x1F80"}},
        {{"--x87-control=0x0B7F", "--mxcsr=0"}, {"x87_programs 0x1372", "x87_given 0x0B7F", "sse_given 0x1F80"}},
        {{"--mxcsr=9FC0"}, {"x87_programs 0x1372", "x87_found 0x037F", "sse_given 0x9FC0"}},
    };
    for (const auto& c : cases) {
        const Parsed p = run_json(c.args);
        ASSERT_EQ(p.status, 0) << p.error;
        EXPECT_EQ(p.units, c.units);
        std::map<std::string, std::string> keyed;
        for (std::size_t i = 0; i < c.units.size(); ++i)
            keyed[c.units[i].substr(0, c.units[i].find(' '))] = std::to_string(i);
        EXPECT_EQ(p.by_setting, keyed);
    }
}

// The keys the manual page's Properties section names, in its order: the
// tag lines after each .TP.
std::vector<std::string> keys_in_manual_page() {
    std::istringstream page(harness::read_file(std::string(SOURCE_DIR) + "/report/limreport.1"));
    std::vector<std::string> keys;
    bool inside = false;
    bool tag = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".S", 0) == 0) inside = line == ".SS Properties";
        if (!inside) continue;
        if (tag) {
            const std::regex key("[a-z0-9_]+");
            for (std::sregex_iterator it(line.begin(), line.end(), key), end; it != end; ++it)
                if (it->str() != "B" && it->str() != "BR") keys.push_back(it->str());
        }
        tag = line == ".TP";
    }
    return keys;
}

TEST(Report, TheManualPageListsEveryKey) {
    EXPECT_EQ(keys_in_manual_page(), kPropertyIds);
    const std::string page = harness::read_file(std::string(SOURCE_DIR) + "/report/limreport.1");
    for (const char* key : {"\"schema_version\": 1", "\"by_setting\"", "\"x87_programs\"", "\"x87_found\"",
                            "\"x87_given\"", "\"sse_found\"", "\"sse_given\"", "\"id\": KEY"})
        EXPECT_NE(page.find(key), std::string::npos) << key;
}

TEST(Report, UnderQemuOnlyTheOverflowFaultDiffers) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not map under qemu-user";
#endif
    const std::string qemu = sizeof(void*) == 8 ? "/usr/bin/qemu-x86_64" : "/usr/bin/qemu-i386";
    if (access(qemu.c_str(), X_OK) != 0) GTEST_SKIP() << "qemu-user is not installed";
    const Parsed p = run_json(kLimreport, {}, qemu);
    EXPECT_EQ(p.status, 2) << p.error;
    EXPECT_EQ(differing(p), std::vector<std::string>{"overflow_fault"});
    // It keeps the 64-bit significand: the limits are those of the formats.
    EXPECT_EQ(check_format(p, 0, kExtended, own(kExtended)), "");
}

TEST(Report, UnderValgrindTheX87InDoublesAndTheIgnoredSettingsDiffer) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "valgrind does not run programs built with AddressSanitizer";
#endif
    if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    const Parsed p = run_json(kLimreport, {}, "/usr/bin/valgrind");
    EXPECT_EQ(p.status, 2) << p.error;
    EXPECT_EQ(differing(p), (std::vector<std::string>{"control_word_kept", "daz", "extended_significand_64", "ftz",
                                                      "overflow_fault", "sse_rounding_control", "subnormals",
                                                      "x87_precision_control", "x87_rounding_control"}));
    // Extended computed in 64-bit doubles: double's limits in the extended
    // format.
    EXPECT_EQ(check_format(p, 1, kExtended, {power(-1074), power(-1022), power(-52), power(1023), finite(53, 1023)}),
              "");
    // The control word it did not keep is the one the heading gives.
    ASSERT_FALSE(p.units.empty());
    EXPECT_EQ(p.units[0], "x87_programs 0x037F");
    // Without a fault every doubling past the largest power stores infinity,
    // extended's too, written as everywhere else.
    std::map<std::string, std::string> infinities;
    for (const int unit : {0, 1, 2})
        for (const char* format : {"single", "double", "extended"})
            if (unit < 2 || format != std::string("extended"))
                infinities[std::to_string(unit) + " " + format] = "stored inf";
    EXPECT_EQ(p.overflow, infinities);
}

// The lines of a unit's heading in the table, from its first.
std::string heading_of(const std::string& table, const std::string& first) {
    const std::size_t at = table.find(first);
    if (at == std::string::npos) return "no heading " + first;
    std::size_t end = at;
    for (int line = 0; line < 3 && end != std::string::npos; ++line) end = table.find('\n', end + 1);
    return table.substr(at, end + 1 - at);
}

TEST(Report, TheHeadingDecodesTheSettingTheSearchesRanUnder) {
    const struct {
        std::vector<std::string> args;
        const char* heading;
    } cases[] = {
        {{},
         "x87 under 0x1372: asked for 0x1332, the programs' setting\n"
         "  precision control 11, 64 bits; rounding nearest\n"
         "  masked: denormal underflow precision\n"},
        {{},
         "x87 under 0x037F: asked for 0x037F, found at start\n"
         "  precision control 11, 64 bits; rounding nearest\n"
         "  masked: invalid denormal zero_divide overflow underflow precision\n"},
        {{},
         "sse under MXCSR 0x1F80: asked for 0x1F80, found at start\n"
         "  flush_to_zero off, denormals_are_zero off; rounding nearest\n"
         "  masked: invalid denormal zero_divide overflow underflow precision\n"},
        // Asked to unmask everything, SSE still runs with every exception
        // masked, and says so.
        {{"--mxcsr=0"},
         "sse under MXCSR 0x1F80: asked for --mxcsr=0x0000\n"
         "  flush_to_zero off, denormals_are_zero off; rounding nearest\n"
         "  masked: invalid denormal zero_divide overflow underflow precision\n"},
        {{"--mxcsr=0xDFC0"},
         "sse under MXCSR 0xDFC0: asked for --mxcsr=0xDFC0\n"
         "  flush_to_zero on, denormals_are_zero on; rounding up\n"
         "  masked: invalid denormal zero_divide overflow underflow precision\n"},
        {{"--x87-control=0x0100"},
         "x87 under 0x0140: asked for --x87-control=0x0100\n"
         "  precision control 01, reserved; rounding nearest\n"
         "  masked: none\n"},
        {{"--x87-control=0x0E5E"},
         "x87 under 0x0E5E: asked for --x87-control=0x0E5E\n"
         "  precision control 10, 53 bits; rounding toward_zero\n"
         "  masked: denormal zero_divide overflow underflow\n"},
        {{"--x87-control=0x047F"},
         "x87 under 0x047F: asked for --x87-control=0x047F\n"
         "  precision control 00, 24 bits; rounding down\n"
         "  masked: invalid denormal zero_divide overflow underflow precision\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kLimreport};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const harness::Result r = harness::run(argv);
        EXPECT_TRUE(r.status == 0 || r.status == 2) << r.err;
        const std::string first = std::string(c.heading).substr(0, std::string(c.heading).find(':') + 1);
        EXPECT_EQ(heading_of(r.out, first), c.heading);
    }
}

TEST(Report, TheTableFitsEightyColumnsWithAHeadingOverEachFormat) {
    for (const char* control : {"--x87-control=0000", "--x87-control=0B7F"}) {
        const harness::Result r = harness::run({kLimreport, control, "--mxcsr=9FC0"});
        EXPECT_TRUE(r.status == 0 || r.status == 2) << r.err;
        std::istringstream lines(r.out);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) EXPECT_LE(line.size(), 80U) << line;
        EXPECT_GT(count, 50);
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no escape sequence";
        EXPECT_EQ(r.err, "");
    }
    const harness::Result r = harness::run({kLimreport, "--x87-control=0B7F"});
    // Every format's rows under the heading of their columns.
    const std::string heading = "  limit          power    hex                        decimal\n";
    for (const char* format : {"single", "double", "extended"}) {
        const std::string rows = std::string("\n") + format + "\n" + heading;
        std::size_t count = 0;
        for (std::size_t at = r.out.find(rows); at != std::string::npos; at = r.out.find(rows, at + 1)) ++count;
        EXPECT_EQ(count, format == std::string("extended") ? 2U : 3U) << format;
    }
    EXPECT_NE(r.out.find("extended\n" + heading + "  min subnormal  does not end ("), std::string::npos) << r.out;
}

const std::string kUsage =
    "Usage: limreport [--json] [--x87-control=HEX] [--mxcsr=HEX]\n       limreport --help | --version\n";

std::vector<std::string> limreport_with(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kLimreport};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(Report, HexWithOrWithoutItsPrefix) {
    const struct {
        const char* option;
        const char* asked;
    } cases[] = {
        {"--x87-control=0x0B7F", "x87 under 0x0B7F: asked for --x87-control=0x0B7F\n"},
        {"--x87-control=b7f", "x87 under 0x0B7F: asked for --x87-control=0x0B7F\n"},
        {"--x87-control=0X0000000000000B7F", "x87 under 0x0B7F: asked for --x87-control=0x0B7F\n"},
        {"--mxcsr=0x9fc0", "sse under MXCSR 0x9FC0: asked for --mxcsr=0x9FC0\n"},
        {"--mxcsr=9FC0", "sse under MXCSR 0x9FC0: asked for --mxcsr=0x9FC0\n"},
        // The searches run with the exception flags (bits 0-5) cleared.
        {"--mxcsr=FFFF", "sse under MXCSR 0xFFC0: asked for --mxcsr=0xFFFF\n"},
    };
    for (const auto& c : cases) {
        const harness::Result r = harness::run(limreport_with({c.option}));
        EXPECT_EQ(r.status, 0) << c.option << r.err;
        EXPECT_NE(r.out.find(c.asked), std::string::npos) << c.option;
    }
}

TEST(Report, AWrongOptionIsAUsageErrorThatNamesIt) {
    const std::string hex_x87 =
        "limreport: --x87-control takes hexadecimal digits, with or without 0x, up to FFFF, not ";
    const std::string hex_mxcsr = "limreport: --mxcsr takes hexadecimal digits, with or without 0x, up to FFFF, not ";
    const struct {
        std::vector<std::string> args;
        std::string first_line;
    } wrong[] = {
        {{"--colour"}, "limreport: unknown option: --colour\n"},
        {{"-json"}, "limreport: unknown option: -json\n"},
        {{"--json", "-x"}, "limreport: unknown option: -x\n"},
        {{"--json=yes"}, "limreport: --json takes no value\n"},
        {{"--x87-control"}, "limreport: --x87-control needs a value\n"},
        {{"--mxcsr"}, "limreport: --mxcsr needs a value\n"},
        {{"extra"}, "limreport: no arguments are taken: extra\n"},
        {{"extra", "--json"}, "limreport: no arguments are taken: extra\n"},
        {{"--", "--json"}, "limreport: no arguments are taken: --json\n"},
        // A sign, a blank, a second prefix, nothing, a digit too many: none
        // is HEX, however strtoul would have read it.
        {{"--x87-control= -FFFFFFFFFFFF0001"}, hex_x87 + "' -FFFFFFFFFFFF0001'\n"},
        {{"--mxcsr= -FFFFFFFFFFFFE080"}, hex_mxcsr + "' -FFFFFFFFFFFFE080'\n"},
        {{"--x87-control=-1"}, hex_x87 + "'-1'\n"},
        {{"--x87-control=+1332"}, hex_x87 + "'+1332'\n"},
        {{"--x87-control=1332 "}, hex_x87 + "'1332 '\n"},
        {{"--x87-control=0x0x1332"}, hex_x87 + "'0x0x1332'\n"},
        {{"--x87-control=0x"}, hex_x87 + "'0x'\n"},
        {{"--x87-control="}, hex_x87 + "''\n"},
        {{"--x87-control=zz"}, hex_x87 + "'zz'\n"},
        {{"--x87-control=10000"}, hex_x87 + "'10000'\n"},
        {{"--mxcsr=0x10000"}, hex_mxcsr + "'0x10000'\n"},
        {{"--mxcsr=100000000000000001F80"}, hex_mxcsr + "'100000000000000001F80'\n"},
    };
    for (const auto& w : wrong) {
        const harness::Result r = harness::run(limreport_with(w.args));
        EXPECT_EQ(r.status, 1) << w.args[0];
        EXPECT_EQ(r.out, "") << w.args[0];
        EXPECT_EQ(r.err, w.first_line + kUsage) << w.args[0];
    }
}

TEST(Report, HelpAndVersion) {
    const harness::Result version = harness::run({kLimreport, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "limreport " PROJECT_VERSION "\n");
    EXPECT_EQ(version.err, "");
    const harness::Result help = harness::run({kLimreport, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, kUsage.size() + 1), kUsage + "\n") << help.out;
    EXPECT_EQ(help.err, "");
}

constexpr const char* kManualPages[] = {"/report/limreport.1", "/sweep/limsweep.1", "/pick/limpick.1"};

TEST(Report, EveryManualPageCarriesTheVersion) {
    for (const char* page : kManualPages) {
        const std::string text = harness::read_file(std::string(SOURCE_DIR) + page);
        EXPECT_NE(text.substr(0, text.find('\n')).find("\"Float Limit Walker " PROJECT_VERSION "\""), std::string::npos)
            << page;
    }
}

// Characters, not bytes: the rendered page holds UTF-8 (the hyphens of
// broken words, the half).
std::size_t columns(const std::string& line) {
    std::size_t n = 0;
    for (const char c : line) n += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
    return n;
}

TEST(Report, EveryManualPageFitsEightyColumns) {
    for (const char* page : kManualPages) {
        const std::string path = std::string(SOURCE_DIR) + page;
        std::istringstream source(harness::read_file(path));
        int number = 1;
        for (std::string line; std::getline(source, line); ++number)
            EXPECT_LE(line.size(), 80U) << page << ":" << number << " is longer than 80 bytes";
        if (access("/usr/bin/man", X_OK) != 0) continue;  // the source at least
        const harness::Result shown = harness::run({"/bin/sh", "-c", "MANWIDTH=80 exec man -l \"$0\"", path});
        ASSERT_EQ(shown.status, 0) << page << shown.err;
        std::istringstream rows(shown.out);
        int count = 0;
        for (std::string row; std::getline(rows, row); ++count) EXPECT_LE(columns(row), 80U) << page << ": " << row;
        EXPECT_GT(count, 40) << page;
    }
}

// How limreport is started: as it is, or by a shell that first ignores a
// signal or sets the file size limit to 0, then execs it.
const std::string kIgnorePipe = "trap '' PIPE; exec \"$0\" \"$@\"";
const std::string kNoFileSize = "ulimit -f 0; exec \"$0\" \"$@\"";
const std::string kNoFileSizeIgnored = "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"";

TEST(Report, OutputThatIsNotTakenIsAnErrorOrEndsByItsSignal) {
    const struct {
        const char* name;
        harness::Redirect::Kind out;
        std::string wrapper;
        int status;
        const char* err;
    } rows[] = {
        {"stdout closed", harness::Redirect::Closed, "", 3, "limreport: standard output: Bad file descriptor\n"},
        {"stdout to /dev/full", harness::Redirect::Full, "", 3,
         "limreport: standard output: No space left on device\n"},
        // At SIGPIPE's default the reader's going ends it, as it ends seq.
        {"a pipe without a reader", harness::Redirect::BrokenPipe, "", 128 + SIGPIPE, ""},
        {"a pipe without a reader, SIGPIPE ignored", harness::Redirect::BrokenPipe, kIgnorePipe, 3,
         "limreport: standard output: Broken pipe\n"},
        {"a file under ulimit -f 0", harness::Redirect::File, kNoFileSize, 128 + SIGXFSZ, ""},
        {"a file under ulimit -f 0, SIGXFSZ ignored", harness::Redirect::File, kNoFileSizeIgnored, 3,
         "limreport: standard output: File too large\n"},
    };
    for (const char* program : {kLimreport, kLimreportO0}) {
        for (const char* what : {"", "--json", "--help", "--version"}) {
            for (const auto& row : rows) {
                const harness::TempDir dir;
                std::vector<std::string> argv;
                if (!row.wrapper.empty()) argv = {"/bin/sh", "-c", row.wrapper};
                argv.emplace_back(program);
                if (*what != '\0') argv.emplace_back(what);
                const harness::Result r = harness::run(argv, {row.out, dir.path("out")});
                EXPECT_EQ(r.status, row.status) << program << " " << what << ": " << row.name;
                // The program names itself as it was invoked.
                std::string err = row.err;
                if (program == kLimreportO0 && !err.empty()) err.replace(0, 9, "limreport_O0");
                EXPECT_EQ(r.err, err) << program << " " << what << ": " << row.name;
            }
        }
    }
}

TEST(Report, Addr2lineNamesTheRoundThatFaulted) {
    if (ADDR2LINE_PATH[0] == '\0' || access(ADDR2LINE_PATH, X_OK) != 0) GTEST_SKIP() << "addr2line was not found";
    const harness::Result r = harness::run({kLimreport});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::regex fault(R"(  overflow       overflow fault at (fst m32|fst m64|fmul), offset (0x[0-9A-F]+)\n)");
    int faults = 0;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), fault), end; it != end; ++it, ++faults) {
        const harness::Result line = harness::run({ADDR2LINE_PATH, "-e", kLimreport, (*it)[2].str()});
        EXPECT_EQ(line.status, 0) << line.err;
        EXPECT_TRUE(std::regex_search(line.out, std::regex(R"(/core/x87_rounds\.h:[0-9]+)"))) << line.out;
    }
    EXPECT_EQ(faults, 3) << "one per format, under the programs' setting";
}

TEST(ReportSettings, FieldsDecoded) {
    const struct {
        std::uint16_t control;
        int precision;
        const char* rounding;
        const char* unmasked;
    } x87[] = {
        {0x1332, 64, "nearest", "invalid zero_divide overflow"},  // the programs' setting
        {0x037F, 64, "nearest", "none"},                          // Linux's start
        {0x027F, 53, "nearest", "none"},
        {0x007F, 24, "nearest", "none"},
        {0x0940, 0, "up", "invalid denormal zero_divide overflow underflow precision"},  // precision 01 is reserved
        {0x0F7E, 64, "toward_zero", "invalid"},
        {0x0700, 64, "down", "invalid denormal zero_divide overflow underflow precision"},
    };
    for (const auto& c : x87) {
        const report::X87Fields f = report::decode_x87(c.control);
        EXPECT_EQ(f.precision_bits, c.precision) << c.control;
        EXPECT_STREQ(f.rounding, c.rounding) << c.control;
        EXPECT_EQ(report::exception_list(f.masks, false), c.unmasked) << c.control;
    }
    const struct {
        std::uint32_t mxcsr;
        bool ftz, daz;
        const char* rounding;
        const char* unmasked;
    } sse[] = {
        {0x1F80, false, false, "nearest", "none"},
        {0x9FC0, true, true, "nearest", "none"},
        {0x3F80, false, false, "down", "none"},
        {0x5F80, false, false, "up", "none"},
        {0x7F80, false, false, "toward_zero", "none"},
        {0x1B80, false, false, "nearest", "overflow"},
        {0x0040, false, true, "nearest", "invalid denormal zero_divide overflow underflow precision"},
    };
    for (const auto& c : sse) {
        const report::SseFields f = report::decode_sse(c.mxcsr);
        EXPECT_EQ(f.flush_to_zero, c.ftz) << c.mxcsr;
        EXPECT_EQ(f.denormals_are_zero, c.daz) << c.mxcsr;
        EXPECT_STREQ(f.rounding, c.rounding) << c.mxcsr;
        EXPECT_EQ(report::exception_list(f.masks, false), c.unmasked) << c.mxcsr;
    }
}

TEST(ReportForms, HexDecimalAndPowerOfEachFormat) {
    using Limits = std::numeric_limits<long double>;
    const struct {
        report::Value value;
        const char* hex;
        const char* decimal;
        std::optional<int> power;
    } cases[] = {
        // The smallest subnormal, smallest normal and largest power: one bit
        // of the significand.
        {report::Value(core::power_of_two<float>(-149)), "0x0.000002p-126", "1e-45", -149},
        {report::Value(core::power_of_two<double>(-1074)), "0x0.0000000000001p-1022", "5e-324", -1074},
        {report::Value(core::power_of_two<long double>(-16445)), "0x0.000000000000001p-16385", "4e-4951", -16445},
        {report::Value(core::power_of_two<double>(-1022)), "0x1p-1022", "2.2250738585072014e-308", -1022},
        {report::Value(core::power_of_two<long double>(-63)), "0x8p-66", "1.084202172485504434e-19", -63},
        {report::Value(core::power_of_two<float>(127)), "0x1p+127", "1.7014118e+38", 127},
        {report::Value(core::power_of_two<long double>(16383)), "0x8p+16380", "5.9486574767861588254e+4931", 16383},
        // Not powers of two: more than one bit, a sign, zero.
        {report::Value(std::numeric_limits<float>::max()), "0x1.fffffep+127", "3.4028235e+38", std::nullopt},
        {report::Value(Limits::denorm_min() * 3), "0x0.000000000000003p-16385", "1e-4950", std::nullopt},
        {report::Value(-0.5), "-0x1p-1", "-0.5", std::nullopt},
        {report::Value(0.0F), "0x0p+0", "0", std::nullopt},
        // Infinities and NaNs, as to_chars writes them, for every format.
        {report::Value(std::numeric_limits<float>::infinity()), "inf", "inf", std::nullopt},
        {report::Value(-std::numeric_limits<double>::infinity()), "-inf", "-inf", std::nullopt},
        {report::Value(Limits::infinity()), "inf", "inf", std::nullopt},
        {report::Value(-Limits::infinity()), "-inf", "-inf", std::nullopt},
        {report::Value(Limits::quiet_NaN()), "nan", "nan", std::nullopt},
        {report::Value(-std::numeric_limits<double>::quiet_NaN()), "-nan", "-nan", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(report::hex_form(c.value), c.hex);
        EXPECT_EQ(report::decimal_form(c.value), c.decimal) << c.hex;
        EXPECT_EQ(report::power_of_two(c.value), c.power) << c.hex;
    }
}

}  // namespace
