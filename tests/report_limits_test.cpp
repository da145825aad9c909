// limreport's limits held against the formats' definitions over the whole
// grid of settings: every x87 precision control × rounding control, every
// MXCSR rounding × FTZ × DAZ (on the unit at -O2 and at -O0, and under
// qemu-user), and each x87 exception unmasked alone. The built program is
// run as a script runs it and its JSON read by python3's json module; the
// expected values are worked out here from each format's exponent range, its
// significand at the precision in force and the rounding direction, and
// every value's hex form, its decimal read back and its power are held
// against them.
#include <gtest/gtest.h>

#include <unistd.h>
#include <map>
#include <string>
#include <vector>

#include "core/float_format.h"
#include "tests/report_json.h"

namespace {

using report_json::Limits;
using report_json::mismatches;
using report_json::Parsed;

constexpr const char* kLimreport = LIMREPORT_PATH;
constexpr const char* kLimreportO0 = LIMREPORT_O0_PATH;

const core::FloatFormat& kSingle = core::FormatOf<float>::value;
const core::FloatFormat& kDouble = core::FormatOf<double>::value;
const core::FloatFormat& kExtended = core::FormatOf<long double>::value;

std::string hex4(unsigned value) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// Where the grid runs: each build on the unit, and the build of the tests'
// own optimisation under qemu-user, which rounds as the unit does under
// every x87 precision and rounding control and every MXCSR rounding, FTZ and
// DAZ, but delivers no unmasked exception (limreport then ends with 2: the
// overflow fault differs).
struct Runner {
    std::vector<std::string> prefix;
    int status;
};
std::vector<Runner> runners() {
    std::vector<Runner> on = {{{kLimreport}, 0}, {{kLimreportO0}, 0}};
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer's shadow memory does not map under qemu-user
    const std::string qemu = sizeof(void*) == 8 ? "/usr/bin/qemu-x86_64" : "/usr/bin/qemu-i386";
    if (access(qemu.c_str(), X_OK) == 0) on.push_back({{qemu, kLimreport}, 2});
#endif
    return on;
}

Parsed run_json(const Runner& on, const std::string& option) {
    std::vector<std::string> argv = on.prefix;
    argv.emplace_back("--json");
    argv.push_back(option);
    return report_json::run_json(argv);
}

std::string where(const Runner& on, const std::string& option) {
    return testing::PrintToString(on.prefix) + " " + option;
}

// The x87 under precision p (24, 53 or 64 bits) and one rounding direction:
// every result is rounded to p bits, and stored to its format. The register
// has extended's exponent range: single's and double's powers of two stay
// exact in it, so their smallest subnormal is the stored format's own. An
// extended value is the register itself: its tiny results too keep p bits,
// and its smallest subnormal is 2^(emin − (p − 1)).
std::string x87_mismatches(const Parsed& r, int unit, int p, bool upward) {
    const auto precision = [p](const core::FloatFormat& f) { return std::min(p, f.significand_bits); };
    return mismatches(
               r, unit, kSingle,
               report_json::defined(kSingle, precision(kSingle), kSingle.smallest_subnormal_exponent(), upward)) +
           mismatches(
               r, unit, kDouble,
               report_json::defined(kDouble, precision(kDouble), kDouble.smallest_subnormal_exponent(), upward)) +
           mismatches(r, unit, kExtended,
                      report_json::defined(kExtended, p, kExtended.smallest_normal_exponent() - (p - 1), upward));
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
                const std::string option = "--x87-control=" + hex4(0x007FU | pc.field << 8 | rc << 10);
                const Parsed r = run_json(on, option);
                ASSERT_EQ(r.status, on.status) << where(on, option) << r.error;
                // Rounding upward, the smallest subnormal halves to itself and
                // 1 + x stays above 1: neither walk ends. Downward, toward zero
                // and to nearest they end where the format's definition says.
                // Unit 0 is always the programs' setting: 64 bits, to nearest.
                EXPECT_EQ(
                    x87_mismatches(r, 1, pc.bits, rc == kUp) + x87_mismatches(r, 0, kExtended.significand_bits, false),
                    "")
                    << where(on, option);
            }
        }
    }
}

TEST(ReportLimits, TheReservedPrecisionControlGivesTheLimitsOfOnePrecision) {
    // The architecture defines nothing for precision control 01. Whatever the
    // unit does with it, every limit of every format under every rounding must
    // be what one and the same precision defines.
    for (const Runner& on : runners()) {
        std::vector<Parsed> reports;
        for (const unsigned rc : kRoundings) {
            const std::string option = "--x87-control=" + hex4(0x017FU | rc << 10);
            reports.push_back(run_json(on, option));
            ASSERT_EQ(reports.back().status, on.status) << where(on, option) << reports.back().error;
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
                    const std::string option =
                        "--mxcsr=" + hex4(0x1F80U | rc << 13 | (ftz ? 0x8000U : 0U) | (daz ? 0x0040U : 0U));
                    const Parsed r = run_json(on, option);
                    ASSERT_EQ(r.status, on.status) << where(on, option) << r.error;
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
                        Limits want = report_json::defined(*f, f->significand_bits, subnormal, rc == kUp);
                        if (ftz || daz) want.subnormal = report_json::power(subnormal);
                        wrong += mismatches(r, 2, *f, want);
                    }
                    EXPECT_EQ(wrong, "") << where(on, option);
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
    const struct Case {
        unsigned bit;
        bool upward;
        const char* name;
        // The formats whose walk to zero, and those whose smallest normal,
        // end in the fault; every limit faults where all is true.
        std::vector<const core::FloatFormat*> zero_faults, normal_faults;
        bool all = false;
        bool overflow_faults = false;
    } cases[] = {
        {0, false, "invalid", {}, {}},
        // Only extended's walk to zero has a subnormal in the register as an
        // operand; single's and double's values are normal there.
        {1, false, "denormal", {&kExtended}, {}},
        // Rounding upward neither walk ends: extended's walk to zero reaches
        // the subnormals in the register; single's and double's values stay
        // normal there, and nothing else moves them through the unit (on i386
        // a copy of a float or double would). The walk to epsilon stops p + 1
        // halvings from 1, far above the subnormals.
        {1, true, "denormal", {&kExtended}, {}},
        {2, false, "zero_divide", {}, {}},
        // The doubling past the largest power faults; the largest power is the
        // one stored before it.
        {3, false, "overflow", {}, {}, false, true},
        // Every result below the smallest normal is tiny: the walk to zero's
        // and the halving that ends the smallest normal's. Rounding upward,
        // the walk to epsilon does not end, and stops long before it could
        // reach a tiny half.
        {4, false, "underflow", {&kSingle, &kDouble, &kExtended}, {&kSingle, &kDouble, &kExtended}},
        {4, true, "underflow", {&kSingle, &kDouble, &kExtended}, {&kSingle, &kDouble, &kExtended}},
        // Every search ends in an inexact result (the overflowing doubling's
        // is infinity); the largest finite value needs the largest power.
        {5, false, "precision", {}, {}, true, true},
    };
    const auto in = [](const std::vector<const core::FloatFormat*>& list, const core::FloatFormat& f) {
        for (const core::FloatFormat* g : list)
            if (g == &f) return true;
        return false;
    };
    for (const Case& c : cases) {
        const std::string option = "--x87-control=" + hex4((c.upward ? 0x0B7FU : 0x037FU) & ~(1U << c.bit));
        const Parsed r = report_json::run_json({kLimreport, "--json", option});
        EXPECT_EQ(r.status, 0) << option << r.error;
        const report_json::Expect fault = report_json::fault(c.name);
        std::string wrong;
        for (const core::FloatFormat* f : {&kSingle, &kDouble, &kExtended}) {
            Limits want = report_json::own(*f, c.upward);
            if (c.all) want = {fault, fault, fault, fault, fault};
            if (in(c.zero_faults, *f)) want.subnormal = fault;
            if (in(c.normal_faults, *f)) want.normal = fault;
            wrong += mismatches(r, 1, *f, want);
            const auto got = r.overflow.find(std::string("1 ") + f->name);
            const std::string end = got == r.overflow.end() ? "missing" : got->second;
            if (end != (c.overflow_faults ? "fault " + std::string(c.name) : "stored inf"))
                wrong += std::string(f->name) + " overflow: " + end + "; ";
        }
        EXPECT_EQ(wrong, "") << option << " (" << c.name << " unmasked)";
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
    const Parsed r =
        report_json::run_json({"/usr/bin/valgrind", "-q", "--tool=none", kLimreport, "--json", "--x87-control=037F"});
    EXPECT_EQ(r.status, 2) << r.error;
    EXPECT_EQ(mismatches(r, 1, kDouble, report_json::own(kDouble)), "");
}

}  // namespace
