// limreport's limits held against the formats' definitions over the whole
// grid of settings: every x87 precision control × rounding control, every
// MXCSR rounding × FTZ × DAZ (on the unit and under qemu-user), and each x87
// exception unmasked alone. The built program is run as a script runs it and
// its JSON read by python3's json module; the expected values are worked out
// here from each format's exponent range, its significand at the precision in
// force and the rounding direction.
#include <gtest/gtest.h>

#include <unistd.h>
#include <charconv>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/float_format.h"
#include "tests/report_json.h"

namespace {

constexpr const char* kLimreport = LIMREPORT_PATH;

// One line per limit: "unit format key" then "value HEX", "does_not_end" or
// "fault NAME"; one per overflow record: "unit format overflow" then
// "fault NAME" or "stored DECIMAL".
constexpr const char* kFlatten = R"(
import json, sys
d = json.load(open(sys.argv[1]))
for i, u in enumerate(d["units"]):
    for f in u["formats"]:
        for k in ("smallest_subnormal", "smallest_normal", "epsilon", "largest_power_of_two", "largest_finite"):
            v = f[k]
            if v.get("does_not_end"):
                end = "does_not_end"
            elif "fault" in v:
                end = "fault " + v["fault"]
            else:
                end = "value " + v["hex"]
            print(i, f["format"], k, end)
        o = f["overflow"]
        print(i, f["format"], "overflow", "stored " + o["stored"] if o["fault"] is None else "fault " + o["fault"])
)";

struct Report {
    int status = -1;
    std::string error;
    std::map<std::string, std::string> lines;  // "unit format key" -> its end
};

Report run_json(const std::vector<std::string>& args, const std::vector<std::string>& emulator = {}) {
    std::vector<std::string> argv = emulator;
    argv.emplace_back(kLimreport);
    argv.emplace_back("--json");
    argv.insert(argv.end(), args.begin(), args.end());
    const report_json::Flattened flat = report_json::run_flattened(argv, kFlatten);
    Report report;
    report.status = flat.status;
    report.error = flat.error;
    std::istringstream lines(flat.lines);
    for (std::string line; std::getline(lines, line);) {
        std::size_t key_end = line.find(' ');
        for (int words = 1; words < 3 && key_end != std::string::npos; ++words) key_end = line.find(' ', key_end + 1);
        if (key_end != std::string::npos) report.lines[line.substr(0, key_end)] = line.substr(key_end + 1);
    }
    return report;
}

template <class T> std::string hex_of(T x) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, x, std::chars_format::hex);
    return "0x" + std::string(text, r.ptr);
}

// A format's limits as their ends in the report's words.
struct Limits {
    std::string subnormal, normal, epsilon, power, finite;
};

template <class T> std::string value(T x) { return "value " + hex_of(x); }
const std::string kDoesNotEnd = "does_not_end";

// What the format defines at `precision` bits: epsilon 2^(1 − p), the largest
// finite value (2 − 2^(1 − p))·2^emax; smallest_subnormal_exponent is where
// halving 1 stops making a value (none where rounding upward keeps it).
template <class T> Limits defined(int precision, int smallest_subnormal_exponent, bool upward) {
    const core::FloatFormat& f = core::FormatOf<T>::value;
    const T eps = std::ldexp(T(1), 1 - precision);
    return {upward ? kDoesNotEnd : value(std::ldexp(T(1), smallest_subnormal_exponent)),
            value(std::ldexp(T(1), f.smallest_normal_exponent())), upward ? kDoesNotEnd : value(eps),
            value(std::ldexp(T(1), f.largest_power_exponent())),
            value(std::ldexp(T(2) - eps, f.largest_power_exponent()))};
}

std::string mismatches(const Report& r, const std::string& at, const Limits& want) {
    const std::pair<const char*, const std::string*> keys[5] = {{"smallest_subnormal", &want.subnormal},
                                                                {"smallest_normal", &want.normal},
                                                                {"epsilon", &want.epsilon},
                                                                {"largest_power_of_two", &want.power},
                                                                {"largest_finite", &want.finite}};
    std::string wrong;
    for (const auto& [key, expected] : keys) {
        const auto found = r.lines.find(at + " " + key);
        const std::string got = found == r.lines.end() ? "missing" : found->second;
        if (got != *expected)
            wrong.append(at).append(" ").append(key).append(": ").append(got).append(", not ").append(*expected).append(
                "; ");
    }
    return wrong;
}

const core::FloatFormat& kSingle = core::FormatOf<float>::value;
const core::FloatFormat& kDouble = core::FormatOf<double>::value;
const core::FloatFormat& kExtended = core::FormatOf<long double>::value;

std::string hex4(unsigned value) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// The x87 under precision p (24, 53 or 64 bits) and one rounding direction:
// every result is rounded to p bits, and stored to its format. The register
// has extended's exponent range: single's and double's powers of two stay
// exact in it, so their smallest subnormal is the stored format's own. An
// extended value is the register itself: its tiny results too keep p bits,
// and its smallest subnormal is 2^(emin − (p − 1)).
std::string x87_mismatches(const Report& r, int unit, int p, bool upward) {
    const std::string at = std::to_string(unit) + " ";
    const auto precision = [p](const core::FloatFormat& f) { return std::min(p, f.significand_bits); };
    return mismatches(r, at + "single",
                      defined<float>(precision(kSingle), kSingle.smallest_subnormal_exponent(), upward)) +
           mismatches(r, at + "double",
                      defined<double>(precision(kDouble), kDouble.smallest_subnormal_exponent(), upward)) +
           mismatches(r, at + "extended",
                      defined<long double>(p, kExtended.smallest_normal_exponent() - (p - 1), upward));
}

// Where the grid runs: on the unit, and under qemu-user, which rounds as the
// unit does under every x87 precision and rounding control and every MXCSR
// rounding, FTZ and DAZ, but delivers no unmasked exception (limreport then
// ends with 2: the overflow fault differs).
struct Runner {
    std::vector<std::string> prefix;
    int status;
};
std::vector<Runner> runners() {
    std::vector<Runner> on = {{{}, 0}};
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer's shadow memory does not map under qemu-user
    const std::string qemu = sizeof(void*) == 8 ? "/usr/bin/qemu-x86_64" : "/usr/bin/qemu-i386";
    if (access(qemu.c_str(), X_OK) == 0) on.push_back({{qemu}, 2});
#endif
    return on;
}

// The rounding control of the x87 (bits 10-11) and of MXCSR (13-14).
enum Rounding : unsigned { kNearest, kDown, kUp, kTowardZero };
constexpr unsigned kRoundings[4] = {kNearest, kDown, kUp, kTowardZero};

TEST(ReportLimits, EveryX87PrecisionAndRoundingControl) {
    // Precision control 00, 10, 11 with every exception masked; 01 is
    // reserved (below).
    const struct {
        unsigned field;
        int bits;
    } precisions[] = {{0, kSingle.significand_bits}, {2, kDouble.significand_bits}, {3, kExtended.significand_bits}};
    for (const Runner& on : runners()) {
        for (const auto& pc : precisions) {
            for (const unsigned rc : kRoundings) {
                const std::string word = hex4(0x007FU | pc.field << 8 | rc << 10);
                const Report r = run_json({"--x87-control=" + word}, on.prefix);
                ASSERT_EQ(r.status, on.status) << word << r.error;
                // Rounding upward, the smallest subnormal halves to itself and
                // 1 + x stays above 1: neither walk ends. Downward, toward zero
                // and to nearest they end where the format's definition says.
                EXPECT_EQ(x87_mismatches(r, 1, pc.bits, rc == kUp), "")
                    << word << " " << testing::PrintToString(on.prefix);
            }
        }
    }
}

TEST(ReportLimits, TheReservedPrecisionControlGivesTheLimitsOfOnePrecision) {
    // The architecture defines nothing for precision control 01. Whatever the
    // unit does with it, every limit of every format under every rounding must
    // be what one and the same precision defines.
    for (const Runner& on : runners()) {
        std::vector<Report> reports;
        for (const unsigned rc : kRoundings) {
            const std::string word = hex4(0x017FU | rc << 10);
            reports.push_back(run_json({"--x87-control=" + word}, on.prefix));
            ASSERT_EQ(reports.back().status, on.status) << word << reports.back().error;
        }
        std::string why;
        bool one = false;
        for (const int p : {kSingle.significand_bits, kDouble.significand_bits, kExtended.significand_bits}) {
            std::string wrong;
            for (std::size_t i = 0; i < reports.size(); ++i)
                wrong += x87_mismatches(reports[i], 1, p, kRoundings[i] == kUp);
            one = one || wrong.empty();
            why += "at " + std::to_string(p) + " bits: " + wrong + "\n";
        }
        EXPECT_TRUE(one) << testing::PrintToString(on.prefix) << "\n" << why;
    }
}

TEST(ReportLimits, EveryMxcsrRoundingFlushToZeroAndDenormalsAreZero) {
    for (const Runner& on : runners()) {
        for (const unsigned rc : kRoundings) {
            for (const bool ftz : {false, true}) {
                for (const bool daz : {false, true}) {
                    const std::string mxcsr = hex4(0x1F80U | rc << 13 | (ftz ? 0x8000U : 0U) | (daz ? 0x0040U : 0U));
                    const Report r = run_json({"--mxcsr=" + mxcsr}, on.prefix);
                    ASSERT_EQ(r.status, on.status) << mxcsr << r.error;
                    const bool upward = rc == kUp;
                    std::string wrong;
                    for (const core::FloatFormat* f : {&kSingle, &kDouble}) {
                        // FTZ flushes the first halving below the smallest normal
                        // to zero, whatever the rounding; DAZ alone lets it be
                        // made and reads it as zero in the next halving. Neither
                        // lets 1 + x return to 1 rounding upward: the walk to
                        // epsilon does not end, though the flushed half adds 0.
                        const int subnormal = ftz   ? f->smallest_normal_exponent()
                                              : daz ? f->smallest_normal_exponent() - 1
                                                    : f->smallest_subnormal_exponent();
                        const bool subnormal_walk_ends = ftz || daz || !upward;
                        const std::string at = std::string("2 ") + f->name;
                        if (f->kind == core::FloatKind::Single) {
                            Limits want = defined<float>(f->significand_bits, subnormal, upward);
                            if (subnormal_walk_ends) want.subnormal = value(std::ldexp(1.0F, subnormal));
                            wrong += mismatches(r, at, want);
                        } else {
                            Limits want = defined<double>(f->significand_bits, subnormal, upward);
                            if (subnormal_walk_ends) want.subnormal = value(std::ldexp(1.0, subnormal));
                            wrong += mismatches(r, at, want);
                        }
                    }
                    EXPECT_EQ(wrong, "") << mxcsr << " " << testing::PrintToString(on.prefix);
                }
            }
        }
    }
}

// Each x87 exception unmasked alone (0x037F or, rounding upward, 0x0B7F less
// its mask bit): the report ends as usual, and every limit is the format's
// own or ends in a fault of that exception, exactly where its search raises
// it.
TEST(ReportLimits, EachX87ExceptionUnmaskedAlone) {
    const auto own = [](bool upward) {
        std::map<std::string, std::string> limits;
        const auto add = [&limits](const std::string& format, const Limits& l) {
            limits[format + " smallest_subnormal"] = l.subnormal;
            limits[format + " smallest_normal"] = l.normal;
            limits[format + " epsilon"] = l.epsilon;
            limits[format + " largest_power_of_two"] = l.power;
            limits[format + " largest_finite"] = l.finite;
        };
        add("single", defined<float>(kSingle.significand_bits, kSingle.smallest_subnormal_exponent(), upward));
        add("double", defined<double>(kDouble.significand_bits, kDouble.smallest_subnormal_exponent(), upward));
        add("extended",
            defined<long double>(kExtended.significand_bits, kExtended.smallest_subnormal_exponent(), upward));
        return limits;
    };
    const std::vector<std::string> tiny = {"single smallest_subnormal",   "double smallest_subnormal",
                                           "extended smallest_subnormal", "single smallest_normal",
                                           "double smallest_normal",      "extended smallest_normal"};
    const struct Case {
        unsigned bit;
        bool upward;
        const char* name;
        std::vector<std::string> faulting;  // the limits whose search ends in the fault
        bool overflow_faults;
    } cases[] = {
        {0, false, "invalid", {}, false},
        // Only extended's walk to zero has a subnormal in the register as an
        // operand; single's and double's values are normal there.
        {1, false, "denormal", {"extended smallest_subnormal"}, false},
        // Rounding upward neither walk ends: extended's walk to zero reaches
        // the subnormals in the register; single's and double's values stay
        // normal there, and nothing else moves them through the unit (on i386
        // a copy of a float or double would). The walk to epsilon stops p + 1
        // halvings from 1, far above the subnormals.
        {1, true, "denormal", {"extended smallest_subnormal"}, false},
        {2, false, "zero_divide", {}, false},
        // The doubling past the largest power faults; the largest power is the
        // one stored before it.
        {3, false, "overflow", {}, true},
        // Every result below the smallest normal is tiny: the walk to zero's
        // and the halving that ends the smallest normal's. Rounding upward,
        // the walk to epsilon does not end, and stops long before it could
        // reach a tiny half.
        {4, false, "underflow", tiny, false},
        {4, true, "underflow", tiny, false},
        // Every search ends in an inexact result (the overflowing doubling's
        // is infinity); the largest finite value needs the largest power.
        {5, false, "precision", {}, true},
    };
    for (const Case& c : cases) {
        const std::string word = hex4((c.upward ? 0x0B7FU : 0x037FU) & ~(1U << c.bit));
        const Report r = run_json({"--x87-control=" + word});
        EXPECT_EQ(r.status, 0) << word << r.error;
        const std::string fault = "fault " + std::string(c.name);
        std::string wrong;
        for (const auto& [limit, own_end] : own(c.upward)) {
            bool faults = c.bit == 5;
            for (const std::string& f : c.faulting) faults = faults || f == limit;
            const auto got = r.lines.find("1 " + limit);
            const std::string end = got == r.lines.end() ? "missing" : got->second;
            if (end != (faults ? fault : own_end)) wrong.append(limit).append(": ").append(end).append("; ");
        }
        for (const char* format : {"single", "double", "extended"}) {
            const auto got = r.lines.find("1 " + std::string(format) + " overflow");
            const std::string end = got == r.lines.end() ? "missing" : got->second;
            if (end != (c.overflow_faults ? fault : "stored inf"))
                wrong += std::string(format) + " overflow: " + end + "; ";
        }
        EXPECT_EQ(wrong, "") << word << " (" << c.name << " unmasked)";
    }
}

TEST(ReportLimits, UnderValgrindTheLargestPowerIsTheOneStored) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "valgrind does not run programs built with AddressSanitizer";
#endif
    if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    // valgrind computes the x87 in 64-bit doubles; on x86-64 its register
    // then holds inf after the overflowing doubling, while the store before it
    // holds 2^1023. Both builds report what was stored, double's own limits.
    const Report r = run_json({"--x87-control=037F"}, {"/usr/bin/valgrind", "-q", "--tool=none"});
    EXPECT_EQ(r.status, 2) << r.error;
    const Limits want = defined<double>(kDouble.significand_bits, kDouble.smallest_subnormal_exponent(), false);
    EXPECT_EQ(mismatches(r, "1 double", want), "");
}

}  // namespace
