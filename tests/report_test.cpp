// limreport run as a script runs it: its JSON parsed by python3's json
// module, the keys a script finds a unit and a property by, the table's
// headings and width, the options, the exit statuses and every way the
// output can be lost; under the emulators, the properties that differ. The
// limits over the grid of settings are report_limits_test.cpp's.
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
#include "tests/harness.h"
#include "tests/report_json.h"

namespace {

// Runs the built limreport as a child process and compares what it leaves behind: its exit status,
// its standard output and error, or the Parsed fields read from its JSON. The statuses expected
// are 0, 2 where a property differs, 1 for a usage error and 3 for lost output; a signal counts as
// 128 plus its number. The tests share nothing but constants, so they need no order among
// themselves. kPropertyIds is held against both the report and the manual page, which keeps the
// two in step. Where an emulator or addr2line cannot be run, its test is skipped.
constexpr const char* kLimreport = LIMREPORT_PATH;
// Here only the lost-output test runs this build; it expects the messages to begin with
// limreport_O0.
constexpr const char* kLimreportO0 = LIMREPORT_O0_PATH;

using report_json::Parsed;

// Builds the command from the outside in: emulator, the emulator's options, program, --json, then
// the test's own options. The call at the end has to be qualified, since the plain name would find
// this function instead.
Parsed run_json(const char* program, const std::vector<std::string>& args, const std::string& emulator = "") {
    std::vector<std::string> argv;
    if (!emulator.empty()) argv = {emulator};
    // These are valgrind's options, so they must stand before the program's path; after it they
    // would go to limreport as its own. -q keeps valgrind's banner out of the standard error.
    if (emulator.find("valgrind") != std::string::npos) argv.insert(argv.end(), {"-q", "--tool=none"});
    argv.emplace_back(program);
    argv.emplace_back("--json");
    argv.insert(argv.end(), args.begin(), args.end());
    return report_json::run_json(argv);
}
Parsed run_json(const std::vector<std::string>& args) { return run_json(kLimreport, args); }

// Both references go by position in core::kFormats. An entry put in before them would make the
// emulator tests compare against another format.
const core::FloatFormat& kDouble = core::kFormats[1];
const core::FloatFormat& kExtended = core::kFormats[2];

// Parsed::properties is a std::map, so the keys come out in alphabetical order and not in the
// report's: expected lists must be sorted. A report that could not be parsed gives an empty list
// too, just as one where every property holds.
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
    EXPECT_EQ(p.schema, "2");
    // Has to go with the next check: with no properties read at all, differing() would be empty as
    // well and the test would pass on nothing.
    EXPECT_EQ(p.property_ids, kPropertyIds);
    EXPECT_EQ(differing(p), std::vector<std::string>{});
}

TEST(Report, AUnitIsFoundByItsSettingsKey) {
    // Each key's unit is the list's unit of that setting, whether the option
    // gave it or not, which "given" tells; x87 read back with reserved bit 6
    // set, MXCSR with every exception masked (the searches' own), both as the
    // architecture defines them.
    const struct {
        std::vector<std::string> args;
        // Compared whole and in order, so a missing, extra or moved unit fails. With --mxcsr=0 the
        // option was given, hence "true", yet 0x1F80 is read back, the six mask bits 7-12 set.
        std::vector<std::string> units;
    } cases[] = {
        {{}, {"x87_programs false 0x1372", "x87 false 0x037F", "sse false 0x1F80"}},
        {{"--x87-control=0x0B7F", "--mxcsr=0"}, {"x87_programs false 0x1372", "x87 true 0x0B7F", "sse true 0x1F80"}},
        {{"--mxcsr=9FC0"}, {"x87_programs false 0x1372", "x87 false 0x037F", "sse true 0x9FC0"}},
    };
    for (const auto& c : cases) {
        const Parsed p = run_json(c.args);
        ASSERT_EQ(p.status, 0) << p.error;
        EXPECT_EQ(p.units, c.units);
        std::map<std::string, std::string> keyed;
        // The key is the text up to the first blank: "x87 false 0x037F" at index 1 gives
        // keyed["x87"] = "1". by_setting holds an index only where exactly one listed unit equals
        // the keyed object, so a duplicate unit fails here too.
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
        // Either kind of heading, .SH or .SS, closes the section, and only the exact Properties
        // line opens it. Tagged paragraphs elsewhere in the page therefore add no keys.
        if (line.rfind(".S", 0) == 0) inside = line == ".SS Properties";
        if (!inside) continue;
        if (tag) {
            const std::regex key("[a-z0-9_]+");
            // One tag line may name several keys, and each is taken in turn: .BR ftz ", " daz
            // gives ftz, then daz.
            for (std::sregex_iterator it(line.begin(), line.end(), key), end; it != end; ++it)
                if (it->str() != "B" && it->str() != "BR") keys.push_back(it->str());
        }
        // Set after the line has been handled, so that it speaks of the line before when the loop
        // comes round: the line after .TP is the tag, and the text below it is not searched.
        tag = line == ".TP";
    }
    return keys;
}

TEST(Report, TheManualPageListsEveryKey) {
    EXPECT_EQ(keys_in_manual_page(), kPropertyIds);
    const std::string page = harness::read_file(std::string(SOURCE_DIR) + "/report/limreport.1");
    // Searched for as exact text, quotes and spacing included. A new schema version has to change
    // here, in the page and in the test of the report's own schema.
    for (const char* key : {"\"schema_version\": 2", "\"by_setting\"", "\"x87_programs\"", "\"x87\"", "\"sse\"",
                            "\"given\"", "\"id\": KEY"})
        EXPECT_NE(page.find(key), std::string::npos) << key;
}

TEST(Report, UnderQemuOnlyTheOverflowFaultDiffers) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not map under qemu-user";
#endif
    // The test's own pointer size stands for limreport's: 8 bytes picks the x86-64 emulator,
    // otherwise the i386 one.
    const std::string qemu = sizeof(void*) == 8 ? "/usr/bin/qemu-x86_64" : "/usr/bin/qemu-i386";
    if (access(qemu.c_str(), X_OK) != 0) GTEST_SKIP() << "qemu-user is not installed";
    const Parsed p = run_json(kLimreport, {}, qemu);
    EXPECT_EQ(p.status, 2) << p.error;
    EXPECT_EQ(differing(p), std::vector<std::string>{"overflow_fault"});
    // It keeps the 64-bit significand: the limits are those of the formats.
    EXPECT_EQ(report_json::mismatches(p, 0, kExtended, report_json::own(kExtended)), "");
}

TEST(Report, UnderValgrindTheX87InDoublesAndTheIgnoredSettingsDiffer) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "valgrind does not run programs built with AddressSanitizer";
#endif
    if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    const Parsed p = run_json(kLimreport, {}, "/usr/bin/valgrind");
    EXPECT_EQ(p.status, 2) << p.error;
    // All nine keys of kPropertyIds, in the alphabetical order differing() gives. The parentheses
    // round the list keep the commas inside its braces from splitting the macro's arguments.
    EXPECT_EQ(differing(p), (std::vector<std::string>{"control_word_kept", "daz", "extended_significand_64", "ftz",
                                                      "overflow_fault", "sse_rounding_control", "subnormals",
                                                      "x87_precision_control", "x87_rounding_control"}));
    // Extended computed in 64-bit doubles: double's limits in the extended
    // format.
    using report_json::power;
    // The five ends follow the order of Limits' fields: 2^-1074, 2^-1022, 2^-52, 2^1023 and (2 −
    // 2^-52)·2^1023. Since the format passed is still kExtended, they are compared as long double
    // values, in the hex form of that type.
    EXPECT_EQ(report_json::mismatches(
                  p, 1, kExtended,
                  {power(kDouble.smallest_subnormal_exponent()), power(kDouble.smallest_normal_exponent()),
                   power(1 - kDouble.significand_bits), power(kDouble.largest_power_exponent()),
                   report_json::finite(kDouble.significand_bits, kDouble.largest_power_exponent())}),
              "");
    // The control word it did not keep is the one the heading gives.
    ASSERT_FALSE(p.units.empty());
    EXPECT_EQ(p.units[0], "x87_programs false 0x037F");
    // Without a fault every doubling past the largest power stores infinity,
    // extended's too, written as everywhere else.
    std::map<std::string, std::string> infinities;
    // Units 0 and 1 are the x87's with three formats each, unit 2 is SSE's with single and double:
    // 3 + 3 + 2 = 8 entries. The maps are compared whole, so an extended entry for SSE would fail.
    // The std::string makes the comparison one of text and not of pointers.
    for (const int unit : {0, 1, 2})
        for (const char* format : {"single", "double", "extended"})
            if (unit < 2 || format != std::string("extended"))
                infinities[std::to_string(unit) + " " + format] = "stored inf";
    EXPECT_EQ(p.overflow, infinities);
}

// The lines of a unit's heading in the table, from its first.
std::string heading_of(const std::string& table, const std::string& first) {
    // A heading that is not there comes back as a text no expected heading equals, so the failed
    // comparison itself names what was looked for.
    const std::size_t at = table.find(first);
    if (at == std::string::npos) return "no heading " + first;
    std::size_t end = at;
    // Each turn moves to the next line end, so after three `end` is at the newline closing the
    // third line; the + 1 below keeps that newline, as the expected texts have it.
    for (int line = 0; line < 3 && end != std::string::npos; ++line) end = table.find('\n', end + 1);
    return table.substr(at, end + 1 - at);
}

TEST(Report, TheHeadingDecodesTheSettingTheSearchesRanUnder) {
    const struct {
        std::vector<std::string> args;
        // Three lines, compared exactly. For 0x0E5E: bits 8-9 are 10, so 53 bits; bits 10-11 are
        // 11, so toward zero; the low six bits are 011110, so denormal, zero_divide, overflow and
        // underflow are masked while invalid and precision are not.
        const char* heading;
    } cases[] = {
        {{},
         "x87 under control word 0x1372: asked for 0x1332, the programs' setting\n"
         "  precision_control 11, 64 bits; rounding nearest\n"
         "  masked: denormal underflow precision\n"},
        {{},
         "x87 under control word 0x037F: asked for 0x037F, found at start\n"
         "  precision_control 11, 64 bits; rounding nearest\n"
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
         "x87 under control word 0x0140: asked for --x87-control=0x0100\n"
         "  precision_control 01, reserved; rounding nearest\n"
         "  masked: none\n"},
        {{"--x87-control=0x0E5E"},
         "x87 under control word 0x0E5E: asked for --x87-control=0x0E5E\n"
         "  precision_control 10, 53 bits; rounding toward_zero\n"
         "  masked: denormal zero_divide overflow underflow\n"},
        {{"--x87-control=0x047F"},
         "x87 under control word 0x047F: asked for --x87-control=0x047F\n"
         "  precision_control 00, 24 bits; rounding down\n"
         "  masked: invalid denormal zero_divide overflow underflow precision\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kLimreport};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const harness::Result r = harness::run(argv);
        // Only the heading is in question here, so a finished report in which some property
        // differs will do as well.
        EXPECT_TRUE(r.status == 0 || r.status == 2) << r.err;
        // The search text runs through the first colon, as in "x87 under control word 0x1372:". It
        // picks the unit by the word read back, which tells the two x87 units of a plain run
        // apart.
        const std::string first = std::string(c.heading).substr(0, std::string(c.heading).find(':') + 1);
        EXPECT_EQ(heading_of(r.out, first), c.heading);
    }
}

TEST(Report, TheTableFitsEightyColumnsWithAHeadingOverEachFormat) {
    // The first control word unmasks every x87 exception, so limits end in faults; the second
    // rounds upward, so walks do not end. Both kinds of row have to fit the width, not only those
    // with values.
    for (const char* control : {"--x87-control=0000", "--x87-control=0B7F"}) {
        const harness::Result r = harness::run({kLimreport, control, "--mxcsr=9FC0"});
        EXPECT_TRUE(r.status == 0 || r.status == 2) << r.err;
        std::istringstream lines(r.out);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) EXPECT_LE(line.size(), 80U) << line;
        // Without a least number of lines, an empty table would pass the width check above.
        EXPECT_GT(count, 50);
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no escape sequence";
        EXPECT_EQ(r.err, "");
    }
    const harness::Result r = harness::run({kLimreport, "--x87-control=0B7F"});
    // Every format's rows under the heading of their columns.
    const std::string heading = "  limit          power    hex                        decimal\n";
    for (const char* format : {"single", "double", "extended"}) {
        // The newline in front makes the format's name a whole line of its own, so the same word
        // inside another line is not counted.
        const std::string rows = std::string("\n") + format + "\n" + heading;
        std::size_t count = 0;
        for (std::size_t at = r.out.find(rows); at != std::string::npos; at = r.out.find(rows, at + 1)) ++count;
        // Three units run: the programs' setting, the x87 as asked and SSE. SSE has no extended
        // format, so that table appears twice and the others three times.
        EXPECT_EQ(count, format == std::string("extended") ? 2U : 3U) << format;
    }
    // 0x0B7F has 10 in bits 10-11, rounding upward: half of the smallest subnormal rounds back up
    // to itself, and the walk never reaches zero. The row must come straight after the column
    // heading, as the table's first.
    EXPECT_NE(r.out.find("extended\n" + heading + "  min subnormal  does not end ("), std::string::npos) << r.out;
}

// Expected word for word in two places: after the first line of every usage error, and at the
// start of --help.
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
        // Whatever the spelling, the value is echoed as 0x and four upper-case digits: b7f becomes
        // 0x0B7F. Leading zeros do not count against the limit of FFFF.
        const char* asked;
    } cases[] = {
        {"--x87-control=0x0B7F", "x87 under control word 0x0B7F: asked for --x87-control=0x0B7F\n"},
        {"--x87-control=b7f", "x87 under control word 0x0B7F: asked for --x87-control=0x0B7F\n"},
        {"--x87-control=0X0000000000000B7F", "x87 under control word 0x0B7F: asked for --x87-control=0x0B7F\n"},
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
    // The refused text follows in quotes exactly as it was given, so that a blank or an empty
    // value can be seen.
    const std::string hex_x87 =
        "limreport: --x87-control takes hexadecimal digits, with or without 0x, up to FFFF, not ";
    const std::string hex_mxcsr = "limreport: --mxcsr takes hexadecimal digits, with or without 0x, up to FFFF, not ";
    // The two long negative values are chosen to wrap into range: where unsigned long has 64 bits,
    // strtoul skips the blank and negates, turning -FFFFFFFFFFFF0001 into FFFF and
    // -FFFFFFFFFFFFE080 into 1F80. A range check on its result alone would accept both.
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
        // The usage text of an error belongs on standard error, so a script reading the output
        // gets nothing it could mistake for a report.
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
    // Only the beginning is fixed: the usage, then an empty line. The rest of the help may change
    // without touching this test.
    EXPECT_EQ(help.out.substr(0, kUsage.size() + 1), kUsage + "\n") << help.out;
    EXPECT_EQ(help.err, "");
}

constexpr const char* kManualPages[] = {"/report/limreport.1", "/sweep/limsweep.1", "/pick/limpick.1"};

TEST(Report, EveryManualPageCarriesTheVersion) {
    for (const char* page : kManualPages) {
        const std::string text = harness::read_file(std::string(SOURCE_DIR) + page);
        // Looks at the page's first line alone. The quotation mark after the version is part of
        // the text sought, so a longer version that merely begins the same does not pass.
        EXPECT_NE(text.substr(0, text.find('\n')).find("\"Float Limit Walker " PROJECT_VERSION "\""), std::string::npos)
            << page;
    }
}

// Characters, not bytes: the rendered page holds UTF-8 (the hyphens of
// broken words, the half).
std::size_t columns(const std::string& line) {
    std::size_t n = 0;
    // In UTF-8 every byte of a character after its first has 10 as its top two bits. The hyphen
    // U+2010 is E2 80 90: E2 is counted, 80 and 90 are not, which makes one column.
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
        // The path is passed as the shell's $0, so it needs no quoting inside the command.
        // MANWIDTH fixes the width whatever terminal the tests run in, -l has man read this very
        // file, and exec makes the exit status man's own.
        const harness::Result shown = harness::run({"/bin/sh", "-c", "MANWIDTH=80 exec man -l \"$0\"", path});
        ASSERT_EQ(shown.status, 0) << page << shown.err;
        std::istringstream rows(shown.out);
        int count = 0;
        for (std::string row; std::getline(rows, row); ++count) EXPECT_LE(columns(row), 80U) << page << ": " << row;
        // Keeps a page rendered to nothing, or nearly so, from passing as narrow enough.
        EXPECT_GT(count, 40) << page;
    }
}

// How limreport is started: as it is, or by a shell that first ignores a
// signal or sets the file size limit to 0, then execs it.
const std::string kIgnorePipe = "trap '' PIPE; exec \"$0\" \"$@\"";
// After the -c text, $0 is the program and $@ its options. Because of exec the program takes the
// shell's place, so a signal that ends it is seen by the harness directly.
const std::string kNoFileSize = "ulimit -f 0; exec \"$0\" \"$@\"";
// An ignored signal stays ignored across exec. The write beyond the limit then fails with an error
// the program can report, instead of ending it.
const std::string kNoFileSizeIgnored = "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"";

TEST(Report, OutputThatIsNotTakenIsAnErrorOrEndsByItsSignal) {
    const struct {
        const char* name;
        harness::Redirect::Kind out;
        std::string wrapper;
        // 128 plus the signal's number where a signal ends the program: 128 + 13 = 141 for
        // SIGPIPE. `err` is then empty, as the program has no chance to write a message.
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
        // The empty string stands for a plain run, which prints the table. With two programs, four
        // outputs and six rows, the body runs 48 times; even the single line of --version must not
        // be lost unnoticed.
        for (const char* what : {"", "--json", "--help", "--version"}) {
            for (const auto& row : rows) {
                const harness::TempDir dir;
                std::vector<std::string> argv;
                if (!row.wrapper.empty()) argv = {"/bin/sh", "-c", row.wrapper};
                argv.emplace_back(program);
                // An empty string passed on would be an argument in its own right, not the absence
                // of one.
                if (*what != '\0') argv.emplace_back(what);
                const harness::Result r = harness::run(argv, {row.out, dir.path("out")});
                EXPECT_EQ(r.status, row.status) << program << " " << what << ": " << row.name;
                // The program names itself as it was invoked.
                std::string err = row.err;
                // Swaps the nine letters of "limreport" at the start of the message. The rows
                // ended by a signal expect no message, and without the check for empty the name
                // would be inserted there.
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
    // The second group is the offset handed to addr2line. The instruction differs by format: the
    // register has extended's exponent range, so doubling single's or double's largest power
    // overflows only when stored by fst, while extended's overflows in fmul itself.
    const std::regex fault(R"(  overflow       overflow fault at (fst m32|fst m64|fmul), offset (0x[0-9A-F]+)\n)");
    int faults = 0;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), fault), end; it != end; ++it, ++faults) {
        const harness::Result line = harness::run({ADDR2LINE_PATH, "-e", kLimreport, (*it)[2].str()});
        EXPECT_EQ(line.status, 0) << line.err;
        // Any line of the header will do, so the rounds can move within it. The file name is what
        // counts: for an address it cannot place, addr2line prints question marks and still exits
        // with 0.
        EXPECT_TRUE(std::regex_search(line.out, std::regex(R"(/core/x87_rounds\.h:[0-9]+)"))) << line.out;
    }
    // Proves that the loop ran at all. The programs' control word 0x1332 leaves overflow unmasked
    // and so faults once in each format; the other x87 unit's 0x037F masks it and adds none.
    EXPECT_EQ(faults, 3) << "one per format, under the programs' setting";
}

}  // namespace
