// limwatch --scan as a user runs it: the built program over the scan
// fixtures (scan_fixtures/), Debian's own numpy and libqd, and trees made
// here; its walk, its options and statuses, and its cache. The expected
// reports are made from what objdump and readelf say of the objects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/binutils_reading.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;

// Both paths come from macros the build defines. Each fixture is named as kTree + "/" + its file
// name, and those joined names are compared byte for byte with the paths in the report.
const std::string kLimwatch = LIMWATCH_PATH;
const std::string kTree = SCAN_FIXTURES_TREE;

// limwatch --scan with ARGS, its cache in `cache`.
harness::Result scan(const std::string& cache, const std::vector<std::string>& args, const harness::Redirect& out = {},
                     const harness::Redirect& err = {}) {
    // env sets XDG_CACHE_HOME for the scanned program alone and then runs it, so a test works on
    // the cache folder it names and the cache of whoever runs the tests stays out of it.
    std::vector<std::string> argv{"/usr/bin/env", "XDG_CACHE_HOME=" + cache, kLimwatch, "--scan"};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(argv, out, err);
}

// The report with the time of its summary line put as T.
std::string timeless(const std::string& report) {
    // The pattern is tied to the end of the report and to two decimals: ", 0.03 s\n" becomes ", T
    // s\n". A report that ends in another way comes back unchanged, so the comparison with an
    // expected text fails and shows it.
    return std::regex_replace(report, std::regex(", [0-9]+\\.[0-9]{2} s\n$"), ", T s\n");
}

// Lower case without leading zeros: 4352 gives "0x1100". The longest result, "0x" with 16 digits
// and the final null, takes 19 of the 24 bytes. The cast is there because %llx wants unsigned long
// long, whatever type std::uint64_t is.
std::string hex(std::uint64_t v) {
    char text[24];
    (void)std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// Millions of bytes, not units of 1048576, to one decimal: 1234567 gives "1.2 MB", and 40000 gives
// "0.0 MB". A small error in the count can vanish in this rounding; the JSON test compares the
// exact number.
std::string megabytes(std::uint64_t bytes) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The advice that follows a change made by fast-math start-up code. fast_math() adds it to its
// part; the part of libscan_precision53.so, which also changes the state at load, goes without it.
constexpr const char* kFastMathLine =
    "    the compiler's fast-math start-up code (-ffast-math, -Ofast): rebuild the object without them, or with GCC "
    "13 or later add -mno-daz-ftz\n";

// One object's part of the report, from its disassembly.
class Expected {
public:
    explicit Expected(std::string path) : path_(std::move(path)), code_(binutils::disassemble(path_)) {}

    // Holds that the object has exactly one such instruction. The check is an EXPECT because an
    // ASSERT cannot stand in a function that returns a value; so with none found the test is
    // already failed and the caller goes on with an empty Instruction, and with several it goes on
    // with the first.
    binutils::Instruction only(const std::string& mnemonic) const {
        const std::vector<binutils::Instruction> found = binutils::with_mnemonic(code_, mnemonic);
        EXPECT_EQ(found.size(), 1U) << path_ << ": " << mnemonic;
        return found.empty() ? binutils::Instruction{} : found.front();
    }
    std::vector<binutils::Instruction> all(const std::string& mnemonic) const {
        return binutils::with_mnemonic(code_, mnemonic);
    }

    // How the report names the function of `writer` reached at load: an
    // init function itself, or the function that calls it.
    std::string at_load(const binutils::Instruction& writer, bool elf32) const {
        // The entries of the init arrays are pointers, 4 bytes wide in a 32-bit object and 8 in a
        // 64-bit one. They are compared with the start of the writer's function, not with the
        // address of the writing instruction, which lies further in.
        const std::vector<std::uint64_t> init = binutils::init_functions(path_, elf32 ? 4 : 8, false);
        if (std::find(init.begin(), init.end(), writer.function_address) != init.end())
            return writer.function + ", an init function";
        // Otherwise the writer sits in a helper, and the first direct call to it in the
        // disassembly names the caller. The angle brackets are part of the search so that a whole
        // name must match: "<f>" is not found in "<f+0x10>" or "<f@plt>". One level of calls is
        // looked at.
        for (const binutils::Instruction& i : code_)
            if (i.mnemonic == "call" && i.operands.find("<" + writer.function + ">") != std::string::npos)
                return writer.function + ", called from " + i.function + " (an init function)";
        // The empty string returned here also leaves the expected report without its function
        // name, so the failure shows in the comparison too.
        ADD_FAILURE() << path_ << ": no caller of " << writer.function;
        return {};
    }

    // The -Ofast object's report: its start-up code's ldmxcsr.
    std::string fast_math(bool elf32) const {
        // elf32 is the class of this object, not of the test program: the fixture under
        // other-class is given the opposite value. The text names both flags because the start-up
        // code sets both; the constructor that stands in for it ors in 0x8040, which is 0x8000 for
        // flush-to-zero and 0x40 for denormals-are-zero.
        const binutils::Instruction w = only("ldmxcsr");
        return path_ + (elf32 ? ": i386\n" : ": x86-64\n") + "  runs at load:\n    " + at_load(w, elf32) +
               ": ldmxcsr at " + hex(w.address) +
               " (MXCSR: flush_to_zero on, denormals_are_zero on): leaves a change\n" + kFastMathLine;
    }

private:
    // Must stay declared before code_. Members are initialised in the order of their declaration,
    // and code_ is read from path_, the constructor's argument having been moved from by then.
    std::string path_;
    std::vector<binutils::Instruction> code_;
};

// LIMITS_ARCH is a string set by the build. "i386" makes x86-64 the other class; with any
// different value the objects are expected to be x86-64 and the other class i386.
bool own_class_is_32_bit() { return std::string(LIMITS_ARCH) == "i386"; }

// The objects of the fixture tree, and the bytes of their code.
struct TreeSize {
    std::uint64_t objects = 0;
    std::uint64_t code = 0;
};
// Counts every regular file as one object, so the tree must hold nothing but objects the scan
// reads, each under one name. A text file would raise the expected count by one, while the scan
// leaves such files out of its own.
TreeSize tree_size() {
    TreeSize size;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(kTree))
        if (e.is_regular_file()) {
            size.code += binutils::code_bytes(e.path());
            ++size.objects;
        }
    return size;
}

// The report of the fixture tree, as objdump reads its objects.
std::string tree_report() {
    // The parts are joined in the order of their paths, which is the order the report must have:
    // "libscan_..." before "other-class/..." before "scan_fast_program". libscan_clean.so gets no
    // part and appears just in the number of objects and the bytes of code.
    const bool elf32 = own_class_is_32_bit();
    const char* own_class = elf32 ? ": i386\n" : ": x86-64\n";
    std::string t;

    const Expected exported(kTree + "/libscan_exported_ftz.so");
    // This function ors in 0x8000 alone, so the text names flush_to_zero and not
    // denormals_are_zero, unlike the parts made by fast_math().
    const binutils::Instruction ftz = exported.only("ldmxcsr");
    t += kTree + "/libscan_exported_ftz.so" + own_class + "  can run when called:\n    " + ftz.function +
         " (exported): ldmxcsr at " + hex(ftz.address) + " (MXCSR: flush_to_zero on): leaves a change\n";

    t += Expected(kTree + "/libscan_fast.so").fast_math(elf32);

    const Expected precision(kTree + "/libscan_precision53.so");
    // The constructor clears the two precision bits and sets the upper one: the usual control word
    // 0x037F becomes 0x027F. The report names the field that the code fixes and not the whole
    // word, whose other bits come from what was there before.
    const binutils::Instruction fldcw = precision.only("fldcw");
    t += kTree + "/libscan_precision53.so" + own_class + "  runs at load:\n    " + precision.at_load(fldcw, elf32) +
         ": fldcw at " + hex(fldcw.address) + " (x87 control word: precision_control 53 bits): leaves a change\n";

    const Expected rounding(kTree + "/libscan_save_restore.so");
    // The first load switches the rounding (0x037F would become 0x077F) and the second puts the
    // saved word back. They are told apart by position, so this relies on the instructions coming
    // in the order of the code.
    const std::vector<binutils::Instruction> loads = rounding.all("fldcw");
    const binutils::Instruction save = rounding.only("fnstcw");
    EXPECT_EQ(loads.size(), 2U);
    // The EXPECT above does not stop the function, so this test keeps loads[0] and loads[1] within
    // the vector. When the part is left out, the comparison of the reports fails as well.
    if (loads.size() == 2)
        t += kTree + "/libscan_save_restore.so" + own_class + "  can run when called:\n    " + loads[0].function +
             " (exported): fldcw at " + hex(loads[0].address) + " (x87 control word: rounding down), fldcw at " +
             hex(loads[1].address) + " (puts back what was saved at " + hex(save.address) +
             "): saves and restores the x87 control word\n";

    if (SCAN_OTHER_CLASS) t += Expected(kTree + "/other-class/libscan_fast.so").fast_math(!elf32);
    t += Expected(kTree + "/scan_fast_program").fast_math(elf32);

    const auto [objects, code] = tree_size();
    // libscan_fast.so, libscan_precision53.so and scan_fast_program make three; the other class's
    // libscan_fast.so, where the build has it, makes four.
    const int at_load = SCAN_OTHER_CLASS ? 4 : 3;
    // The T stands where timeless() puts it, so this text can be compared with a report that has
    // gone through timeless() and not with a raw one.
    return t + "limwatch: " + std::to_string(objects) + " objects scanned, " + megabytes(code) + " of code, " +
           std::to_string(at_load) + " change the float state at load, T s\n";
}

TEST(Scan, NamesWhatEachFixtureDoesToTheState) {
    const harness::TempDir cache;
    const harness::Result r = scan(cache.path("c"), {kTree});
    // Status 0 although objects of the tree change the state at load: without --error-exitcode a
    // finding is reported and is no failure.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(timeless(r.out), tree_report());
}

TEST(Scan, ErrorExitcodeWhenAnObjectChangesTheStateAtLoad) {
    const harness::TempDir cache;
    // The number given comes back as the status, for the same tree that gives 0 without the
    // option.
    EXPECT_EQ(scan(cache.path("c"), {"--error-exitcode=7", kTree}).status, 7);
    // Objects that change it only when called, or not at all.
    const harness::Result r = scan(cache.path("c"), {"--error-exitcode=7", kTree + "/libscan_exported_ftz.so",
                                                     kTree + "/libscan_save_restore.so", kTree + "/libscan_clean.so"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The comma and space before the 0 are part of the search: without them "10 change the float
    // state" would pass as well.
    EXPECT_NE(r.out.find(", 0 change the float state at load, "), std::string::npos) << r.out;
}

// The JSON as a script reads it: python3's json module over the report.
TEST(Scan, JsonSaysTheSameAsTheText) {
    const harness::TempDir dir;
    const std::string json = dir.path("scan.json");
    const harness::Result r = scan(dir.path("c"), {"--json", "--output=" + json, kTree});
    ASSERT_EQ(r.status, 0) << r.err;
    // With --output the report goes to the file, and standard output must stay empty.
    EXPECT_EQ(r.out, "");
    // The script flattens the JSON to one line for each object and, indented by two spaces, one
    // for each writing instruction, so that one string comparison covers all the fields. Python
    // prints true, false and null as True, False and None. After -c the arguments begin at
    // sys.argv[1]: the report, then the tree that the paths are made relative to.
    const harness::Result flat = harness::run({"/usr/bin/python3", "-c", R"(
import json, os, sys
r = json.load(open(sys.argv[1]))
print(r["schema_version"], r["objects_scanned"], r["code_bytes"], r["objects_changing_at_load"], r["skipped"])
for o in r["objects"]:
    print(os.path.relpath(o["path"], sys.argv[2]), o["class"], o["changes_at_load"], o["fast_math_start_at_load"], o["setter_imports"])
    for f in o["functions"]:
        for w in f["writers"]:
            e = w["effect"]
            print(" ", f["function"], f["exported"], f["at_load"], f["lasting"], w["instruction"], w["address"],
                  w["puts_back_save_at"], e and e["text"])
)",
                                               json, kTree});
    ASSERT_EQ(flat.status, 0) << flat.err;

    // The same facts, from objdump.
    const bool elf32 = own_class_is_32_bit();
    const std::string own = elf32 ? "i386" : "x86-64";
    const std::string other = elf32 ? "x86-64" : "i386";
    const auto [objects, code] = tree_size();
    // In the order the script prints them: schema version, objects, exact bytes of code, objects
    // that change the state at load, and files skipped.
    std::string expected =
        "1 " + std::to_string(objects) + " " + std::to_string(code) + " " + (SCAN_OTHER_CLASS ? "4" : "3") + " 0\n";
    // The two True on the object's line say that it changes the state at load and that fast-math
    // start-up code does it. On the function's line, False True change means not exported, run at
    // load, and leaving a change.
    const auto fast = [&](const std::string& path, const std::string& name, const std::string& elf_class) {
        const binutils::Instruction w = Expected(kTree + "/" + path).only("ldmxcsr");
        return name + " " + elf_class + " True True []\n  " + w.function + " False True change ldmxcsr " +
               hex(w.address) + " None MXCSR: flush_to_zero on, denormals_are_zero on\n";
    };
    const binutils::Instruction ftz = Expected(kTree + "/libscan_exported_ftz.so").only("ldmxcsr");
    expected += "libscan_exported_ftz.so " + own + " False False []\n  " + ftz.function +
                " True False change ldmxcsr " + hex(ftz.address) + " None MXCSR: flush_to_zero on\n";
    expected += fast("libscan_fast.so", "libscan_fast.so", own);
    // True False on the object's line: it changes the state at load, but by a constructor of its
    // own and not by fast-math start-up code.
    const binutils::Instruction p53 = Expected(kTree + "/libscan_precision53.so").only("fldcw");
    expected += "libscan_precision53.so " + own + " True False []\n  " + p53.function + " False True change fldcw " +
                hex(p53.address) + " None x87 control word: precision_control 53 bits\n";
    const Expected rounding(kTree + "/libscan_save_restore.so");
    const std::vector<binutils::Instruction> loads = rounding.all("fldcw");
    // An ASSERT can be used here, in the body of a test: it ends the test before loads is indexed.
    ASSERT_EQ(loads.size(), 2U);
    expected += "libscan_save_restore.so " + own + " False False []\n";
    expected += "  " + loads[0].function + " True False none fldcw " + hex(loads[0].address) +
                " None x87 control word: rounding down\n";
    // What the put-back loads is the saved word, whatever it was: no value
    // the code shows.
    expected += "  " + loads[1].function + " True False none fldcw " + hex(loads[1].address) + " " +
                hex(rounding.only("fnstcw").address) + " None\n";
    if (SCAN_OTHER_CLASS) expected += fast("other-class/libscan_fast.so", "other-class/libscan_fast.so", other);
    expected += fast("scan_fast_program", "scan_fast_program", own);
    EXPECT_EQ(flat.out, expected);
}

// A file name is bytes: one that is not UTF-8 comes back whole through
// Python's surrogateescape.
TEST(Scan, JsonNamesAFileWhoseNameIsNotUtf8) {
    const harness::TempDir dir;
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The dot, not being a hexadecimal
    // digit, ends the second escape.
    const std::string name = dir.path("lib\xff\xfe.so");
    fs::copy_file(kTree + "/libscan_fast.so", name);
    const std::string json = dir.path("scan.json");
    ASSERT_EQ(scan(dir.path("c"), {"--json", "--output=" + json, name}).status, 0);
    // Python holds the two bytes as the lone surrogates U+DCFF and U+DCFE, and the encoding turns
    // them back into 0xff and 0xfe. The bytes go to sys.stdout.buffer because print would refuse
    // the surrogates, and would add a newline that the name does not have.
    const harness::Result r = harness::run({"/usr/bin/python3", "-c", R"(
import json, sys
path = json.load(open(sys.argv[1]))["objects"][0]["path"]
sys.stdout.buffer.write(path.encode("utf-8", "surrogateescape"))
)",
                                            json});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, name);
}

// Debian's numpy: nothing in it changes the state at load.
TEST(Scan, NumpyChangesNothingAtLoad) {
    const std::string numpy = "/usr/lib/python3/dist-packages/numpy";
    if (!fs::exists(numpy)) GTEST_SKIP() << "python3-numpy is not installed";
    const harness::TempDir cache;
    // With --error-exitcode=9, an object that changes the state at load would show in the status
    // too, apart from the text.
    const harness::Result r = scan(cache.path("c"), {"--error-exitcode=9", numpy});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("runs at load"), std::string::npos) << r.out;
    // Every ELF file of the tree (its symbolic links not followed) is an
    // object scanned.
    std::uint64_t objects = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(numpy)) {
        // is_regular_file() looks through a symbolic link at its target, so links need a test of
        // their own. Linked folders need none: the iterator does not enter them by default.
        if (!e.is_regular_file() || e.is_symlink()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        char magic[4] = {};
        // Adds 1 or 0. A file shorter than four bytes fails the read and counts 0 before its bytes
        // are looked at. The string is written in two pieces because in "\x7fELF" the E would be
        // taken as one more hexadecimal digit of the escape.
        objects += in.read(magic, 4) && std::string(magic, 4) ==
                                            "\x7f"
                                            "ELF";
    }
    EXPECT_NE(r.out.find("limwatch: " + std::to_string(objects) + " objects scanned, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 0 change the float state at load, "), std::string::npos) << r.out;
}

// libqd's fpu_fix_start sets the x87 precision to 53 bits when called; its
// loading changes nothing.
TEST(Scan, LibqdCanChangeTheStateWhenCalled) {
    const std::string libqd = "/usr/lib/x86_64-linux-gnu/libqd.so.0";
    if (!fs::exists(libqd)) GTEST_SKIP() << "libqd-dev is not installed";
    const harness::TempDir cache;
    const harness::Result r = scan(cache.path("c"), {"--error-exitcode=9", libqd});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("runs at load"), std::string::npos) << r.out;
    // Zero means not found yet. The first fldcw of fpu_fix_start in the order of the code is the
    // one whose line is looked for below, and the ASSERT stops the test if there is none.
    std::uint64_t first_fldcw = 0;
    for (const binutils::Instruction& i : binutils::with_mnemonic(binutils::disassemble(libqd), "fldcw"))
        if (i.function == "fpu_fix_start" && first_fldcw == 0) first_fldcw = i.address;
    ASSERT_NE(first_fldcw, 0U);
    EXPECT_NE(r.out.find("    fpu_fix_start (exported): fldcw at " + hex(first_fldcw) +
                         " (x87 control word: precision_control 53 bits): leaves a change\n"),
              std::string::npos)
        << r.out;
}

// An ELF header of another machine (AArch64), and nothing else.
void write_other_machine(const std::string& path) {
    // The bytes not named are zero. The header is little-endian, so setting the low byte of a
    // field is enough: 183 at offset 18 with 0 at offset 19 reads as 183.
    unsigned char h[64] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    h[16] = 3;    // ET_DYN
    h[18] = 183;  // EM_AARCH64
    h[20] = 1;    // EV_CURRENT
    h[52] = 64;   // e_ehsize
    // The stream is a temporary, closed at the end of the statement, so the file is complete when
    // the scan starts.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(h), sizeof h);
}

TEST(Scan, WalksFoldersWithoutFollowingLinks) {
    const harness::TempDir dir;
    const std::string top = dir.path("top");
    fs::create_directories(top + "/a");
    fs::copy_file(kTree + "/libscan_fast.so", top + "/a/libscan_fast.so");
    // A second name for the same file, not a link to follow: the object must be scanned once and
    // reported once, under the name that sorts first, with the other as "also".
    fs::create_hard_link(top + "/a/libscan_fast.so", top + "/hard.so");
    fs::create_symlink(top + "/a/libscan_fast.so", top + "/a/link.so");
    // If this link were followed, the objects of the whole fixture tree would join the count,
    // which must stay at 1.
    fs::create_directory_symlink(kTree, top + "/tree");
    write_other_machine(top + "/arm.so");
    std::ofstream(top + "/notes.txt") << "not an object\n";
    // Opening a FIFO for reading normally waits for a writer, and none comes here: a walk that
    // opened it like a regular file would hang.
    ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0600), 0);

    const harness::Result r = scan(dir.path("c"), {top});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string head = top + "/a/libscan_fast.so (also " + top + "/hard.so)";
    // rfind with position 0 can match at the start alone, so this asks whether the report begins
    // with the text.
    EXPECT_EQ(r.out.rfind(head + (own_class_is_32_bit() ? ": i386\n" : ": x86-64\n"), 0), 0U) << r.out;
    // The summary also changes its grammar for one: "1 object", "changes", "1 ELF file". The code
    // is counted once for the two hard-linked names, arm.so is the one file skipped, and notes.txt
    // appears in neither number.
    EXPECT_NE(r.out.find("\nlimwatch: 1 object scanned, " + megabytes(binutils::code_bytes(top + "/hard.so")) +
                         " of code, 1 changes the float state at load, 1 ELF file of other machines or kinds "
                         "skipped, "),
              std::string::npos)
        << r.out;

    // A link named is followed, and the file is named as given.
    const harness::Result named = scan(dir.path("c"), {top + "/a/link.so"});
    EXPECT_EQ(named.status, 0);
    // The path of the link and not that of its target, although the object read is the target.
    EXPECT_EQ(named.out.rfind(top + "/a/link.so: ", 0), 0U) << named.out;
}

// Permissions that hold for root too: its capabilities to pass over them
// dropped with setpriv, where it is root.
std::vector<std::string> without_privilege(std::vector<std::string> argv) {
    if (geteuid() != 0) return argv;
    // When root runs a program, it gets the capabilities of the bounding set and those of the
    // inheritable set. Both must therefore lose the two that pass over file permissions, or the
    // locked paths would be readable after all. The "--" ends setpriv's own options.
    std::vector<std::string> out{"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search",
                                 "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

TEST(Scan, NamesWhatItCannotReadAndGoesOn) {
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root without setpriv";
    const harness::TempDir dir;
    const std::string top = dir.path("top");
    fs::create_directories(top + "/locked");
    fs::copy_file(kTree + "/libscan_fast.so", top + "/libscan_fast.so");
    fs::copy_file(kTree + "/libscan_clean.so", top + "/secret.so");
    fs::permissions(top + "/secret.so", fs::perms::none);
    fs::permissions(top + "/locked", fs::perms::none);
    // The command is spelled out instead of going through scan(), because setpriv has to stand
    // before env.
    const harness::Result r = harness::run(without_privilege(
        {"/usr/bin/env", "XDG_CACHE_HOME=" + dir.path("c"), kLimwatch, "--scan", top, dir.path("missing")}));
    // Opened again before the checks, so that the folder can be listed and removed whatever they
    // find. secret.so needs no such step: removing a file depends on the permissions of its
    // folder.
    fs::permissions(top + "/locked", fs::perms::owner_all);
    // Status 2 says that some path could not be read; the report is still made for the rest.
    EXPECT_EQ(r.status, 2);
    // The order shows two stages: first the walk over the PATHs as given, which meets the locked
    // folder and the missing name, then the reading of the files found, which meets secret.so.
    EXPECT_EQ(r.err, "limwatch: " + top + "/locked: Permission denied\nlimwatch: " + dir.path("missing") +
                         ": No such file or directory\nlimwatch: " + top + "/secret.so: Permission denied\n");
    EXPECT_NE(r.out.find("limwatch: 1 object scanned, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 1 changes the float state at load, 3 paths could not be read, "), std::string::npos)
        << r.out;
}

TEST(Scan, OptionsAndTheirErrors) {
    const harness::TempDir dir;
    const harness::Result help = scan(dir.path("c"), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: limwatch --scan [--json] [--output=FILE] [--error-exitcode=N] PATH...\n", 0), 0U);
    const harness::Result version = scan(dir.path("c"), {"--version"});
    EXPECT_EQ(version.status, 0);
    // PROJECT_VERSION is a string literal from the build, joined to its neighbours by the
    // compiler.
    EXPECT_EQ(version.out, "limwatch " PROJECT_VERSION "\n");

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string how = " (limwatch --scan --help shows the usage)\n";
    // Each case breaks one rule. The limits of --error-exitcode follow from what a status can
    // carry: 0 would look like success, and 256 would reach the caller as 0, since eight bits are
    // kept. The "--output" after the PATH shows that options are also recognised there.
    const Case cases[] = {
        {{}, "limwatch: no PATH given" + how},
        {{"--bogus", kTree}, "limwatch: unknown option: --bogus" + how},
        {{"--json=yes", kTree}, "limwatch: --json takes no value" + how},
        {{kTree, "--output"}, "limwatch: --output needs a value" + how},
        {{"--error-exitcode=0", kTree}, "limwatch: --error-exitcode takes a number from 1 to 255, not '0'" + how},
        {{"--error-exitcode=256", kTree}, "limwatch: --error-exitcode takes a number from 1 to 255, not '256'" + how},
        {{"--error-exitcode=3x", kTree}, "limwatch: --error-exitcode takes a number from 1 to 255, not '3x'" + how},
    };
    for (const Case& c : cases) {
        const harness::Result r = scan(dir.path("c"), c.args);
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Scan, AnOutputThatDoesNotTakeTheReportIsNamed) {
    const harness::TempDir dir;
    const harness::Redirect full{harness::Redirect::Full, {}};
    // A report that cannot be written must not end in status 0, or a script would take a cut or
    // empty report for a whole one. Status 3 keeps this apart from wrong usage (1) and unreadable
    // paths (2).
    const harness::Result report = scan(dir.path("c"), {kTree + "/libscan_fast.so"}, full);
    EXPECT_EQ(report.status, 3);
    EXPECT_EQ(report.err, "limwatch: standard output: No space left on device\n");
    const harness::Result help = scan(dir.path("c"), {"--help"}, full);
    EXPECT_EQ(help.status, 3);
    EXPECT_EQ(help.err, "limwatch: standard output: No space left on device\n");
    // The folders above the file do not exist, and the scan does not make them.
    const harness::Result missing = scan(dir.path("c"), {"--output=" + dir.path("no/such/file"), kTree});
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.err, "limwatch: " + dir.path("no/such/file") + ": No such file or directory\n");
    const harness::Result to_full = scan(dir.path("c"), {"--output=/dev/full", kTree + "/libscan_fast.so"});
    EXPECT_EQ(to_full.status, 3);
    EXPECT_EQ(to_full.err, "limwatch: /dev/full: No space left on device\n");
}

// The cache: kept entries are used as they are; one that is not a whole
// entry of this file is made again, and so is one of a file that changed;
// one that cannot be written costs only time.
struct Entry {
    std::string path;
    // Tells a kept entry from one written anew with equal bytes: a new file moved over the old one
    // has another inode.
    ino_t inode;
    std::string bytes;
};

std::vector<Entry> entries(const std::string& folder) {
    std::vector<Entry> out;
    // A cache that was not made gives an empty list, so a test fails on the number of entries and
    // not by an exception.
    if (!fs::exists(folder)) return out;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        struct stat st {};
        (void)stat(e.path().c_str(), &st);
        out.push_back({e.path(), st.st_ino, harness::read_file(e.path())});
    }
    // A directory is listed in no fixed order. Sorting by path lets two listings be compared index
    // by index, once their sizes are known to agree.
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return out;
}

TEST(ScanCache, KeptMapsAreUsedAsTheyAre) {
    const harness::TempDir dir;
    const harness::Result first = scan(dir.path("c"), {kTree});
    const std::vector<Entry> kept = entries(dir.path("c/limwatch/code-maps"));
    // One entry for each object: four libscan libraries that touch the state or could,
    // libscan_clean.so and scan_fast_program make six, and the other class's library is the
    // seventh.
    EXPECT_EQ(kept.size(), SCAN_OTHER_CLASS ? 7U : 6U);
    const harness::Result again = scan(dir.path("c"), {kTree});
    EXPECT_EQ(timeless(again.out), timeless(first.out));
    const std::vector<Entry> after = entries(dir.path("c/limwatch/code-maps"));
    ASSERT_EQ(after.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(after[i].inode, kept[i].inode) << "rewritten: " << kept[i].path;
        EXPECT_EQ(after[i].bytes, kept[i].bytes);
    }
    // Without XDG_CACHE_HOME, under HOME.
    const harness::Result home = harness::run({"/usr/bin/env", "-u", "XDG_CACHE_HOME", "HOME=" + dir.path("home"),
                                               kLimwatch, "--scan", kTree + "/libscan_fast.so"});
    EXPECT_EQ(home.status, 0);
    // The path used when XDG_CACHE_HOME is unset, with one entry for the one object scanned.
    EXPECT_EQ(entries(dir.path("home/.cache/limwatch/code-maps")).size(), 1U);
}

// Scans at the same time over one cache: each says what one alone says,
// and what they leave is whole entries, no temporary file.
TEST(ScanCache, ScansAtTheSameTimeKeepTheCacheWhole) {
    const harness::TempDir dir;
    // Made with a cache of its own, so that the folder shared by the six scans below starts empty
    // and they all have entries to write.
    const std::string alone = timeless(scan(dir.path("alone"), {kTree}).out);
    std::string script = "for i in 1 2 3 4 5 6; do XDG_CACHE_HOME='" + dir.path("c") + "' '" + kLimwatch +
                         "' --scan '" + kTree + "' > '" + dir.path("out") + "'$i & done; wait";
    // A plain wait returns 0 whatever its jobs returned, so this status covers the script alone.
    // The scans are judged by their reports, out1 to out6.
    ASSERT_EQ(harness::run({"/bin/sh", "-c", script}).status, 0);
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(timeless(harness::read_file(dir.path("out") + std::to_string(i))), alone) << i;
    const std::vector<Entry> left = entries(dir.path("c/limwatch/code-maps"));
    EXPECT_EQ(left.size(), SCAN_OTHER_CLASS ? 7U : 6U);
    for (const Entry& e : left) EXPECT_NE(fs::path(e.path).filename().string()[0], '.') << e.path;
    // Read back as they are, by a scan that rewrites none.
    EXPECT_EQ(timeless(scan(dir.path("c"), {kTree}).out), alone);
    const std::vector<Entry> after = entries(dir.path("c/limwatch/code-maps"));
    ASSERT_EQ(after.size(), left.size());
    for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(after[i].inode, left[i].inode) << left[i].path;
}

TEST(ScanCache, GarbageCostsTimeNeverAWrongMap) {
    const harness::TempDir dir;
    const std::string folder = dir.path("c/limwatch/code-maps");
    const std::string good = timeless(scan(dir.path("c"), {kTree}).out);
    const std::vector<Entry> kept = entries(folder);
    // The last way of spoiling takes the bytes of the next entry, and with a single entry that
    // would be the same one.
    ASSERT_GE(kept.size(), 2U);
    // Each entry spoilt in its own way, one after the other.
    const auto spoil = [&](std::size_t i) -> std::string {
        const std::string& b = kept[i].bytes;
        // Four ways in turn: with six entries, 0 and 4 are truncated, 1 and 5 get another format,
        // 2 gets random bytes and 3 gets the bytes of entry 4. These come from the copies in kept,
        // not from files already spoilt.
        switch (i % 4) {
        case 0: return b.substr(0, b.size() / 2);  // truncated
        case 1: {                                  // another format
            std::string s = b;
            s[18] = static_cast<char>(s[18] + 1);
            return s;
        }
        case 2: {  // random bytes
            std::string s(b.size(), '\0');
            // A fixed start gives the same bytes in each run, so a failure can be repeated. The
            // shift by 16 passes over the low bits, which repeat after few steps in a generator of
            // this kind.
            unsigned x = 12345;
            for (char& c : s) c = static_cast<char>((x = x * 1103515245U + 12345U) >> 16);
            return s;
        }
        // Whole and well-formed, so its shape gives nothing away: it can be refused just by what
        // ties an entry to its object.
        default: return kept[(i + 1) % kept.size()].bytes;  // another file's entry
        }
    };
    for (std::size_t i = 0; i < kept.size(); ++i) std::ofstream(kept[i].path, std::ios::binary) << spoil(i);
    EXPECT_EQ(timeless(scan(dir.path("c"), {kTree}).out), good);
    // Made again: whole entries once more.
    const std::vector<Entry> remade = entries(folder);
    ASSERT_EQ(remade.size(), kept.size());
    // Equal bytes also hold the entries to depending on the objects alone, with nothing in them
    // that differs from one scan to the next.
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(remade[i].bytes, kept[i].bytes) << kept[i].path;
}

TEST(ScanCache, AChangedFileIsDecodedAgain) {
    const harness::TempDir dir;
    const std::string object = dir.path("lib.so");
    fs::copy_file(kTree + "/libscan_fast.so", object);
    EXPECT_NE(scan(dir.path("c"), {object}).out.find("runs at load"), std::string::npos);
    // Its writer made five nops in place: the same size and build-id, a
    // later modification time.
    const binutils::Instruction w = Expected(object).only("ldmxcsr");
    // Turns the address of the instruction into its place in the file, through the section that
    // holds it: with a section at address 0x401000 and offset 0x1000, address 0x401126 lies at
    // 0x1126. Zero can mean not found, because the ELF header stands at the start of the file.
    std::uint64_t offset = 0;
    for (const binutils::Section& s : binutils::sections(object))
        if (s.type == "PROGBITS" && w.address >= s.address && w.address < s.address + s.size)
            offset = s.offset + (w.address - s.address);
    ASSERT_NE(offset, 0U);
    const auto modified = fs::last_write_time(object);
    {
        // Opened for reading and writing, which keeps the rest of the file; output alone would
        // empty it. The block closes the stream before the time is set below, since a later flush
        // would change the time again.
        std::fstream f(object, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write("\x90\x90\x90\x90\x90", 5);
    }
    // Set by hand, because the copy and the write may fall within one step of the file system's
    // clock and leave the time as it was.
    fs::last_write_time(object, modified + std::chrono::seconds(10));
    const harness::Result r = scan(dir.path("c"), {object});
    EXPECT_EQ(r.out.find("ldmxcsr"), std::string::npos) << r.out;
    // The missing ldmxcsr above counts for something just if the object was read: a file dropped
    // from the scan would lack it too.
    EXPECT_NE(r.out.find("limwatch: 1 object scanned, "), std::string::npos) << r.out;
}

TEST(ScanCache, ACacheThatCannotBeWrittenCostsOnlyTime) {
    const harness::TempDir dir;
    const std::string good = timeless(scan(dir.path("c"), {kTree}).out);
    // XDG_CACHE_HOME names a file: no folder can be made under it.
    std::ofstream(dir.path("file")) << "a file\n";
    // The failure to make the cache is passed over in silence: the same status, nothing on
    // standard error and the same report as with a working cache.
    const harness::Result r = scan(dir.path("file"), {kTree});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(timeless(r.out), good);
    // The file standing in the way must be left as it was, not replaced by a folder.
    EXPECT_EQ(harness::read_file(dir.path("file")), "a file\n");
}

}  // namespace
