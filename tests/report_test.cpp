// limreport run as a script runs it: its JSON parsed by python3's json
// module, every limit of every format checked against the formats'
// definitions under each setting, the table's width, the options, the exit
// statuses and a failed write; under the emulators, the properties that
// differ.
#include <gtest/gtest.h>

#include <unistd.h>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/float_format.h"
#include "report/settings.h"
#include "tests/harness.h"

namespace {

constexpr const char* kLimreport = LIMREPORT_PATH;
constexpr const char* kPython = "/usr/bin/python3";

// One line per limit: unit format key end hex decimal power; one per
// property: property as_architecture name.
constexpr const char* kFlatten = R"(
import json, sys
d = json.load(open(sys.argv[1]))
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
for p in d["properties"]:
    print("property", str(p["as_architecture"]).lower(), p["property"].replace(" ", "_"))
)";

struct Parsed {
    // "unit format key" -> "end hex decimal power"
    std::map<std::string, std::vector<std::string>> limits;
    std::map<std::string, bool> properties;
    int status = -1;
    std::string error;
};

Parsed run_json(std::vector<std::string> args, const std::string& emulator = "") {
    harness::TempDir dir;
    const std::string json = dir.path("report.json");
    std::vector<std::string> argv;
    if (!emulator.empty()) argv = {emulator};
    if (emulator.find("valgrind") != std::string::npos) argv.insert(argv.end(), {"-q", "--tool=none"});
    argv.emplace_back(kLimreport);
    argv.emplace_back("--json");
    argv.insert(argv.end(), args.begin(), args.end());
    Parsed p;
    const harness::Result r = harness::run(argv, {harness::Redirect::File, json});
    p.status = r.status;
    p.error = r.err;
    const harness::Result flat = harness::run({kPython, "-c", kFlatten, json});
    if (flat.status != 0) {
        p.error += "python3: " + flat.err;
        return p;
    }
    std::istringstream lines(flat.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.size() == 3 && w[0] == "property") {
            p.properties[w[2]] = w[1] == "true";
        } else if (w.size() == 7) {
            p.limits[w[0] + " " + w[1] + " " + w[2]] = {w[3], w[4], w[5], w[6]};
        }
    }
    return p;
}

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
    for (const Case& c : cases) {
        const Parsed p = run_json({std::string("--x87-control=") + c.control});
        ASSERT_TRUE(p.status == 0 || p.status == 2) << c.control << p.error;
        std::string wrong;
        for (const int unit : {0, 1}) {
            // Unit 0 is always the programs' setting.
            wrong += check_format(p, unit, kSingle, unit == 0 ? own(kSingle) : c.single);
            wrong += check_format(p, unit, kDouble, unit == 0 ? own(kDouble) : c.double_);
            wrong += check_format(p, unit, kExtended, unit == 0 ? own(kExtended) : c.extended);
        }
        EXPECT_EQ(wrong, "") << c.control << " (" << c.why << ")";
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
    for (const Case& c : cases) {
        const Parsed p = run_json({std::string("--mxcsr=") + c.mxcsr});
        ASSERT_EQ(p.status, 0) << c.mxcsr << p.error;
        EXPECT_EQ(check_format(p, 2, kSingle, c.single) + check_format(p, 2, kDouble, c.double_), "") << c.mxcsr;
    }
}

std::vector<std::string> differing(const Parsed& p) {
    std::vector<std::string> names;
    for (const auto& [name, holds] : p.properties)
        if (!holds) names.push_back(name);
    return names;
}

TEST(Report, OnThisUnitEveryPropertyHolds) {
    const Parsed p = run_json({});
    EXPECT_EQ(p.status, 0) << p.error;
    EXPECT_EQ(p.properties.size(), 9U);
    EXPECT_EQ(differing(p), std::vector<std::string>{});
}

TEST(Report, UnderQemuOnlyTheOverflowFaultDiffers) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not map under qemu-user";
#endif
    const std::string qemu = sizeof(void*) == 8 ? "/usr/bin/qemu-x86_64" : "/usr/bin/qemu-i386";
    if (access(qemu.c_str(), X_OK) != 0) GTEST_SKIP() << "qemu-user is not installed";
    const Parsed p = run_json({}, qemu);
    EXPECT_EQ(p.status, 2) << p.error;
    EXPECT_EQ(differing(p), std::vector<std::string>{"overflow_fault_at_the_overflowing_instruction"});
    // It keeps the 64-bit significand: the limits are those of the formats.
    EXPECT_EQ(check_format(p, 0, kExtended, own(kExtended)), "");
}

TEST(Report, UnderValgrindTheX87InDoublesAndTheIgnoredSettingsDiffer) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "valgrind does not run programs built with AddressSanitizer";
#endif
    if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    const Parsed p = run_json({}, "/usr/bin/valgrind");
    EXPECT_EQ(p.status, 2) << p.error;
    EXPECT_EQ(differing(p),
              (std::vector<std::string>{"SSE_denormals-are-zero_honoured", "SSE_flush-to-zero_honoured",
                                        "SSE_rounding_control_honoured", "extended_significand_of_64_bits",
                                        "overflow_fault_at_the_overflowing_instruction", "subnormals_in_every_format",
                                        "x87_control_word_kept", "x87_precision_control_honoured",
                                        "x87_rounding_control_honoured"}));
    // Extended computed in 64-bit doubles: double's limits in the extended
    // format.
    EXPECT_EQ(check_format(p, 1, kExtended, {power(-1074), power(-1022), power(-52), power(1023), finite(53, 1023)}),
              "");
}

TEST(Report, TheTableFitsEightyColumnsAndNamesTheSettings) {
    for (const char* control : {"--x87-control=0000", "--x87-control=0B7F"}) {
        const harness::Result r = harness::run({kLimreport, control, "--mxcsr=9FC0"});
        EXPECT_TRUE(r.status == 0 || r.status == 2) << r.err;
        std::istringstream lines(r.out);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) EXPECT_LE(line.size(), 80U) << line;
        EXPECT_GT(count, 50);
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no escape sequence";
    }
    const harness::Result r = harness::run({kLimreport, "--x87-control=0B7F", "--mxcsr=9FC0"});
    EXPECT_NE(
        r.out.find("x87 at 0x0B7F (given), reads back 0x0B7F\n  precision 64 bits, rounding up\n  unmasked: none\n"),
        std::string::npos);
    EXPECT_NE(r.out.find("SSE at MXCSR 0x9FC0 (given)\n  FTZ on, DAZ on, rounding nearest\n  unmasked: none\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("  min subnormal  does not end (150 rounds)\n"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST(Report, OptionsVersionAndUsage) {
    const harness::Result version = harness::run({kLimreport, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "limreport " PROJECT_VERSION "\n");
    const harness::Result help = harness::run({kLimreport, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: limreport [--json]", 0), 0U) << help.out;
    const std::string usage =
        "Usage: limreport [--json] [--x87-control=HEX] [--mxcsr=HEX]\n       limreport --help | --version\n";
    const struct {
        std::vector<std::string> args;
        std::string first_line;
    } wrong[] = {
        {{"--colour"}, "limreport: unknown option or missing value: --colour\n"},
        {{"--x87-control"}, "limreport: unknown option or missing value: --x87-control\n"},
        {{"--mxcsr=12345"}, "limreport: --mxcsr takes a hexadecimal number up to 0xFFFF, not '12345'\n"},
        {{"--x87-control=zz"}, "limreport: --x87-control takes a hexadecimal number up to 0xFFFF, not 'zz'\n"},
        {{"extra"}, "limreport: no arguments are taken: extra\n"},
    };
    for (const auto& w : wrong) {
        std::vector<std::string> argv = {kLimreport};
        argv.insert(argv.end(), w.args.begin(), w.args.end());
        const harness::Result r = harness::run(argv);
        EXPECT_EQ(r.status, 1) << w.args[0];
        EXPECT_EQ(r.out, "") << w.args[0];
        EXPECT_EQ(r.err, w.first_line + usage);
    }
}

TEST(Report, EveryManualPageCarriesTheVersion) {
    for (const char* page : {"/report/limreport.1", "/sweep/limsweep.1", "/pick/limpick.1"}) {
        const std::string text = harness::read_file(std::string(SOURCE_DIR) + page);
        EXPECT_NE(text.substr(0, text.find('\n')).find("\"Float Limit Walker " PROJECT_VERSION "\""), std::string::npos)
            << page;
    }
}

TEST(Report, AFailedWriteIsAnErrorNotASuccess) {
    struct Case {
        harness::Redirect::Kind out;
        const char* err;
    } const cases[] = {
        {harness::Redirect::Full, "limreport: standard output: No space left on device\n"},
        {harness::Redirect::Closed, "limreport: standard output: Bad file descriptor\n"},
        {harness::Redirect::BrokenPipe, "limreport: standard output: Broken pipe\n"},
    };
    for (const Case& c : cases) {
        const harness::Result r = harness::run({kLimreport, "--json"}, {c.out, ""});
        EXPECT_EQ(r.status, 3) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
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

}  // namespace
