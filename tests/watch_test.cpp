// limwatch as its users run it: the built program tracing the fixtures
// (tests/watch_fixtures) and real Debian software (python3 with numpy and
// ctypes, libqd, perl's POSIX), its statuses, its report's lines and its
// JSON as python3's json reads it. What is expected comes from the formats'
// definitions, from the fixtures' own reading of the state, from nm, and
// from the bare run of the same command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using harness::Redirect;
using harness::Result;

// The build passes the path in, so the tests run the program just built and not one found through
// PATH.
const std::string kLimwatch = LIMWATCH_PATH;
const std::string kPython = "/usr/bin/python3";

// The folder of the fixtures built for one class. An empty result means that this build has none,
// which the SetUp methods below turn into a skip. Anything but "x86_64" is taken as i386.
std::string fixtures(const std::string& elf_class) {
    return elf_class == "x86_64" ? WATCH_FIXTURES_X86_64 : WATCH_FIXTURES_I386;
}

// The class of this build's limwatch, whose fixtures every build has.
const std::string kOwnClass = sizeof(void*) == 8 ? "x86_64" : "i386";

// The whole line must be equal, leading blanks included, so a longer line that merely contains the
// text does not count.
bool has_line(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        if (l == line) return true;
    return false;
}

// regex_match has to cover the whole line, so patterns need no anchors, and text left over at the
// end of a line makes it fail. Dots in file names need escaping to stand for themselves.
bool has_line_matching(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        if (std::regex_match(l, re)) return true;
    return false;
}

// Every run gets a TMPDIR and a cache folder of its own; TMPDIR must be
// empty again after it, and nothing goes to the user's cache.
class Watch : public ::testing::Test {
protected:
    void TearDown() override {
        // Files that a test makes for itself belong in files_; one put in tmp_ would fail this
        // check.
        EXPECT_TRUE(std::filesystem::is_empty(tmp_.path(""))) << "limwatch left something in TMPDIR";
    }
    // Puts env in front of the command with the test's own folders set. The extra variables come
    // after these two, so one of the same name overrides them. env replaces itself with the
    // command, so the status the harness sees is the command's. The command's first word must hold
    // no equals sign, or env takes it for another variable.
    std::vector<std::string> with_env(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
        std::vector<std::string> full = {"/usr/bin/env", "TMPDIR=" + tmp_.path("."),
                                         "XDG_CACHE_HOME=" + cache_.path(".")};
        full.insert(full.end(), env.begin(), env.end());
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }
    // The arguments are taken by value, so putting limwatch in front leaves the caller's list as
    // it was.
    Result watch(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        args.insert(args.begin(), kLimwatch);
        return harness::run(with_env(args, env));
    }
    // The same command in the same environment without limwatch, as the measure of what the
    // watched run should print.
    Result bare(const std::vector<std::string>& args) { return harness::run(with_env(args)); }
    // limwatch --json --output=REPORT ARGS: the command's own streams
    // apart from the report.
    Result watch_json(const std::vector<std::string>& args, std::vector<std::string> options = {}) {
        // The order matters: limwatch's own options have to stand before the command, since what
        // follows the command's name belongs to the command. The caller's options land between
        // --json --output and the command.
        options.insert(options.begin(), {"--json", "--output=" + report()});
        options.insert(options.end(), args.begin(), args.end());
        return watch(options);
    }
    // One fixed path per test, shared by watch_json, which has it written, and json, which reads
    // it. A query therefore speaks of the report that stands there at that moment and needs a
    // watch_json call before it.
    std::string report() const { return files_.path("report.json"); }
    // What a python3 snippet prints of the JSON report, read by json.load
    // as `d` (with `changes`, its list).
    std::string json(const std::string& snippet) {
        const std::string script = files_.path("query.py");
        std::ofstream(script) << "import json, os, sys\nd = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                 "changes = d['changes']\n"
                              << snippet << "\n";
        // Only standard output is returned. If the snippet raises an error, say because changes is
        // empty, the caller sees output that is missing or cut short, and its comparison fails
        // without the traceback.
        return bare({kPython, script, report()}).out;
    }

    // Three folders with different rules: tmp_ must be empty at the end, cache_ may fill up, and
    // files_ holds the test's reports, scripts and copies.
    harness::TempDir tmp_;
    harness::TempDir cache_;
    harness::TempDir files_;
};

// Runs each of its tests once per fixture class, so that expectations hold for 64-bit and 32-bit
// programs alike. Where the two differ, the test has to allow for both.
class WatchEachClass : public Watch, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        if (fixtures(GetParam()).empty()) GTEST_SKIP() << "no " << GetParam() << " fixtures in this build";
        // The i386 build leaves a 64-bit program untraced, as its tracer's
        // tests show.
        if (sizeof(void*) == 4 && std::string(GetParam()) == "x86_64") GTEST_SKIP() << "a 32-bit limwatch";
    }
    // GetParam has a value only while a parameterised test runs, so this cannot be used to set up
    // globals.
    static std::string dir() { return fixtures(GetParam()); }
};

// ---- the command line and the statuses ----

TEST_F(Watch, PassesCommandsStatusOnAndCountsWhatItWatchedWhenNothingChanged) {
    // The shell does all of this with builtins and starts no other program, hence the count of one
    // process and one thread below. The number of objects depends on the system's shell and is
    // left open.
    const Result r = watch({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    // The command's stderr, then the report's one line.
    EXPECT_TRUE(r.err.starts_with("err\n")) << r.err;
    EXPECT_TRUE(
        has_line_matching(r.err, "limwatch: no change of the float state in 1 process, 1 thread, [0-9]+ objects"))
        << r.err;
    const Result killed = watch({"/bin/sh", "-c", "kill -TERM $$"});
    // A command killed by a signal gives 128 plus the signal's number, as in a shell: SIGTERM is
    // 15, so 143. $$ is the shell itself, which makes it the shell that dies.
    EXPECT_EQ(killed.status, 128 + SIGTERM);
}

TEST_F(Watch, ItsOwnFailuresEndWithOneLineAndTheirStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;
    };
    // A new file gets no execute permission, so trying to run it fails with "Permission denied",
    // as opposed to a name that is not found.
    const std::string not_executable = files_.path("data");
    std::ofstream(not_executable) << "data\n";
    // The statuses follow the custom of env and similar tools: 125 for a failure of limwatch
    // itself, 126 for a command that is found but cannot be run, 127 for one that is not found.
    // The two --error-exitcode cases cover a number below the range and a number with text after
    // it.
    const std::vector<Case> cases = {
        {{"--frobnicate", "true"}, 125, "limwatch: unknown option: --frobnicate (limwatch --help shows the options)\n"},
        {{}, 125, "limwatch: no COMMAND given (limwatch --help shows the usage)\n"},
        {{"--error-exitcode=0", "true"}, 125, "limwatch: --error-exitcode takes a number from 1 to 255, not '0'\n"},
        {{"--error-exitcode=3x", "true"}, 125, "limwatch: --error-exitcode takes a number from 1 to 255, not '3x'\n"},
        {{"no-such-command-here"}, 127, "limwatch: 'no-such-command-here': No such file or directory\n"},
        {{not_executable}, 126, "limwatch: '" + not_executable + "': Permission denied\n"},
        {{"--output=" + files_.path("no/such/folder"), "true"},
         125,
         "limwatch: " + files_.path("no/such/folder") + ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Result r = watch(c.args);
        EXPECT_EQ(r.status, c.status);
        // Equality, not a search: after such a failure there must be no report and no second
        // message.
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, "");
    }
    // --help and --version to an output that does not take them.
    for (const char* option : {"--help", "--version"}) {
        // Text that could not be written must not end in status 0. One run has an output with no
        // space left, where the write fails; the other has none at all, which gives a bad
        // descriptor.
        const Result full = harness::run(with_env({kLimwatch, option}), Redirect{Redirect::Full, ""});
        EXPECT_EQ(full.status, 125) << option;
        EXPECT_EQ(full.err, "limwatch: standard output: No space left on device\n");
        const Result closed = harness::run(with_env({kLimwatch, option}), Redirect{Redirect::Closed, ""});
        EXPECT_EQ(closed.status, 125) << option;
        EXPECT_EQ(closed.err, "limwatch: standard output: Bad file descriptor\n");
    }
    // PROJECT_VERSION is joined to its neighbours at compile time, so it has to be defined as a
    // string literal.
    EXPECT_EQ(watch({"--version"}).out, "limwatch " PROJECT_VERSION "\n");
}

// Ctrl-C reaches the whole foreground group: COMMAND answers it, limwatch
// waits for its end and reports. The keystroke is typed once the fixture
// has said its handler is in place.
// readelf -d: where the configure found elfutils' archives, limwatch needs
// neither elfutils' nor the C++ runtime's shared libraries, only Zydis's
// and the C library's; else it names elfutils'.
TEST_F(Watch, IsLinkedAgainstElfutilsAsConfigured) {
    const Result r = harness::run({"/usr/bin/readelf", "-d", kLimwatch});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> needed;
    // Captures the name up to its first dot, so libc.so.6 gives libc and a new library version
    // does not break the test. Entries that do not begin with lib, such as the dynamic loader, are
    // passed over.
    const std::regex entry(R"(.*\(NEEDED\).*\[(lib[^.\]]*)[^\]]*\])");
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
        if (std::smatch m; std::regex_match(l, m, entry)) needed.push_back(m[1]);
    const auto needs = [&](const std::string& name) {
        return std::find(needed.begin(), needed.end(), name) != needed.end();
    };
    EXPECT_TRUE(needs("libZydis"));
    EXPECT_TRUE(needs("libc"));
    // The two sides are opposites: with the static runtime these libraries must be absent, and
    // without it they must be listed.
    for (const std::string name : {"libdw", "libelf"}) EXPECT_EQ(needs(name), !LIMWATCH_STATIC_RUNTIME) << name;
    if (LIMWATCH_STATIC_RUNTIME) {
        for (const std::string name : {"libstdc++", "libgcc_s"}) EXPECT_FALSE(needs(name)) << name;
    }
}

TEST_F(Watch, CtrlCIsCommandsToAnswer) {
    // The report goes to a file because the terminal carries the fixture's output, which is
    // searched below.
    harness::Pty pty(with_env({kLimwatch, "--output=" + files_.path("report"), fixtures(kOwnClass) + "/interrupt"}));
    // Typed any earlier, the keystroke could end the fixture by the signal's default action. The
    // terminal turns each newline into \r\n, hence the text waited for.
    ASSERT_TRUE(pty.wait_for("ready\r\n"));
    // Byte 3 is Ctrl-C: the terminal does not pass it on as input but sends SIGINT to its
    // foreground process group.
    pty.type("\x03");
    // 7 is the fixture's own exit status. Had the signal killed it, 128 + 2 = 130 would be
    // expected.
    EXPECT_EQ(pty.wait_exit(), 7);
    EXPECT_NE(pty.output().find("caught\r\n"), std::string::npos) << pty.output();
    EXPECT_TRUE(has_line_matching(harness::read_file(files_.path("report")),
                                  "limwatch: no change of the float state in 1 process, 1 thread, [0-9]+ objects"));
}

// ---- what each change says, on the fixtures of each class ----

TEST_P(WatchEachClass, NamesAnOfastExecutablesOwnInitFunction) {
    const std::vector<std::string> command = {dir() + "/ofast"};
    const Result b = bare(command);
    // The fixture's own reading, without limwatch, shows that its start-up code does change the
    // state: 0x9FC0 is the default 0x1F80 with 0x8000 (flush to zero) and 0x0040 (denormals are
    // zero). Without that there would be nothing to report, so the test stops here.
    ASSERT_EQ(b.out, "mxcsr 9FC0\n");
    const Result r = watch_json(command);
    EXPECT_EQ(r.status, 0);
    // Being watched must not alter what the program sees of its own state.
    EXPECT_EQ(r.out, b.out);
    // i386's start-up code checks the CPU in its init function and writes
    // in a helper; x86-64's writes in the init function itself.
    EXPECT_EQ(
        json("c = changes[0]; w = c['chain'][0]; i = c['context']['init_function']\n"
             "print(len(changes), c['before']['mxcsr'], c['after']['mxcsr'], c['instruction'])\n"
             "print(w['function'].startswith('set_fast_math'), os.path.basename(w['object']), c['fast_math_start'])\n"
             "print(c['context']['kind'], i['function'], os.path.basename(i['object']))"),
        "1 0x1F80 0x9FC0 ldmxcsr\nTrue ofast True\nstart_up set_fast_math ofast\n");
}

// The three threads make the same write in the same function, yet each must have an entry of its
// own with count 1. They may run in any order, so the query sorts by thread name. The chain's last
// frame is worker, the start routine, with nothing of the C library beyond it.
TEST_P(WatchEachClass, OneEntryPerPoolThreadThatBlocksEverySignalEachWithItsStartRoutine) {
    const Result r = watch_json({dir() + "/pool", "3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json("for c in sorted(changes, key=lambda c: c['thread_name']):\n"
                   "    s = c['context']['caller']\n"
                   "    print(c['thread_name'], c['tid'] != c['pid'], c['before']['mxcsr'], c['after']['mxcsr'],\n"
                   "          c['count'], c['context']['kind'], s['function'], os.path.basename(s['object']),\n"
                   "          c['chain'][-1]['function'])"),
              "pool-1 True 0x1F80 0x9FC0 1 thread worker libpool.so worker\n"
              "pool-2 True 0x1F80 0x9FC0 1 thread worker libpool.so worker\n"
              "pool-3 True 0x1F80 0x9FC0 1 thread worker libpool.so worker\n");
    // The main thread counts as well: 3 pool threads and 1 make 4.
    EXPECT_EQ(json("print(d['watched']['processes'], d['watched']['threads'])"), "1 4\n");
}

TEST_P(WatchEachClass, AChangeLaterUndoneIsReportedWithWhereItWasPutBack) {
    const std::string lib = dir() + "/libdsp.so";
    // The loader carries out its arguments in order. "call:LIBRARY:FUNCTION" calls a function of a
    // library, and "state" prints the x87 control word and MXCSR as the process itself reads them.
    const std::vector<std::string> command = {dir() + "/loader", "call:" + lib + ":ftz_on", "state",
                                              "call:" + lib + ":ftz_off", "state"};
    const Result b = bare(command);
    const Result r = watch_json(command);
    EXPECT_EQ(r.out, b.out);
    // Two writes make one change here: the one by ftz_off brings back the earlier state, so it
    // appears as the put_back of ftz_on's entry and not as a second entry. ftz_on is an ordinary
    // function, so fast_math_start must be False.
    EXPECT_EQ(json("c = changes[0]; p = c['put_back']\n"
                   "print(len(changes), c['chain'][0]['function'], c['before']['mxcsr'], c['after']['mxcsr'],\n"
                   "      c['fast_math_start'])\n"
                   "print(p['by']['function'], os.path.basename(p['by']['object']), p['count'], p['after_ns'] > 0)"),
              "1 ftz_on 0x1F80 0x9FC0 False\nftz_off libdsp.so 1 True\n");
    // The text says it in a line of its own.
    (void)watch({"--output=" + files_.path("report.txt"), dir() + "/loader", "call:" + lib + ":ftz_on",
                 "call:" + lib + ":ftz_off"});
    // The pattern ends at "later", so the line must carry no "(1 of 2 times)" after it; the one
    // change was put back the one time it was made. The duration varies from run to run, so only
    // its form is checked.
    EXPECT_TRUE(
        has_line_matching(harness::read_file(files_.path("report.txt")),
                          "  put back: by ftz_off in libdsp\\.so \\(dsp\\.cpp:[0-9]+\\), [0-9.]+ (us|ms) later"))
        << harness::read_file(files_.path("report.txt"));
}

// The change's object is unloaded before its report and before the next
// write is named: its chain names it all the same.
TEST_P(WatchEachClass, AChangeInAnObjectUnloadedSinceIsNamed) {
    const std::string later = dir() + "/liblater.so";
    const std::vector<std::string> command = {dir() + "/loader", "call:" + later + ":set_flush_to_zero",
                                              "close:" + later, "call:" + dir() + "/libdsp.so:ftz_off", "state"};
    const Result b = bare(command);
    // The last state is 1F80 again, so the report must pair the two writes although the library
    // that made the first is gone by the second.
    EXPECT_EQ(b.out, "call done\ndlclose 1\ncall done\nstate 037F 1F80\n");
    const Result r = watch_json(command);
    EXPECT_EQ(r.out, b.out);
    // Both ends of the chain are asked for: the function in the closed library, and main, which is
    // reached only if the frames between were followed too.
    EXPECT_EQ(json("c = changes[0]; p = c['put_back']\n"
                   "print(len(changes), c['chain'][0]['function'], os.path.basename(c['chain'][0]['object']),\n"
                   "      c['chain'][-1]['function'])\n"
                   "print(p['by']['function'], os.path.basename(p['by']['object']))"),
              "1 set_flush_to_zero liblater.so main\nftz_off libdsp.so\n");
}

TEST_P(WatchEachClass, WhatAFunctionSetsAndPutsBackItselfIsNoChangeNorCounted) {
    const std::vector<std::string> command = {dir() + "/loader", "call:" + dir() + "/libdsp.so:with_ftz", "state"};
    const Result r = watch_json(command, {"--error-exitcode=3"});
    // --error-exitcode=3 would give 3 if a change had been found. The command's own 0 shows that a
    // function which cleans up after itself does not count as one.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json("print(len(changes), [(f['function']['function'], f['count']) for f in d['set_and_put_back']])"),
              "0 [('with_ftz', 1)]\n");
    const Result text = watch({dir() + "/loader", "call:" + dir() + "/libdsp.so:with_ftz"});
    // One line of the report, wrapped within 80 columns.
    EXPECT_NE(text.err.find("limwatch: set and put back by the same call of the same function, which are not\n"
                            "    changes: with_ftz in libdsp.so (1 time)\n"),
              std::string::npos)
        << text.err;
}

// The outer constructor writes the x87 word and then opens a library whose constructor writes
// MXCSR. 0x027F is 0x037F with the precision field lowered from extended to double; 0x3F80 is
// 0x1F80 plus 0x2000, rounding down. The inner change's before state must already hold 0x027F, and
// its dlopen must be libinner.so called from outer_init(), not the outer one called from main.
TEST_P(WatchEachClass, AConstructorThatDlopensASecondChangerBothNamedEachWithItsOwnStates) {
    const Result r = watch_json({dir() + "/loader", "open:" + dir() + "/libouter.so", "state"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dlopen ok errno 33\nstate 027F 3F80\n");
    EXPECT_EQ(json("for c in changes:\n"
                   "    x = c['context']\n"
                   "    print(c['chain'][0]['function'], c['before']['x87_control'], c['before']['mxcsr'],\n"
                   "          c['after']['x87_control'], c['after']['mxcsr'], x['kind'], os.path.basename(x['file']),\n"
                   "          x['caller']['function'])"),
              "outer_init() 0x037F 0x1F80 0x027F 0x1F80 dlopen libouter.so main\n"
              "inner_init() 0x027F 0x1F80 0x027F 0x3F80 dlopen libinner.so outer_init()\n");
}

TEST_P(WatchEachClass, TwoChangersInOneDlopenBothNamed) {
    const Result r = watch_json({dir() + "/loader", "open:" + dir() + "/libpair.so", "state"});
    EXPECT_EQ(r.out, "dlopen ok errno 33\nstate 007F 5F80\n");
    // The test does not rely on the order of the two init functions: it sorts by name and, for
    // each change, reads the register its instruction writes, since the other one depends on who
    // ran first. The context's file is libpair.so, the one given to dlopen, although the writes
    // come from the two changer libraries.
    EXPECT_EQ(json("for c in sorted(changes, key=lambda c: c['chain'][0]['function']):\n"
                   "    print(c['chain'][0]['function'], os.path.basename(c['chain'][0]['object']),\n"
                   "          c['after']['x87_control'] if c['instruction'] == 'fldcw' else c['after']['mxcsr'],\n"
                   "          os.path.basename(c['context']['file']))"),
              "changer_a_init() libchanger_a.so 0x007F libpair.so\n"
              "changer_b_init() libchanger_b.so 0x5F80 libpair.so\n");
}

TEST_P(WatchEachClass, RestoreKeepsTheStateWhileRunningAndSaysSo) {
    const std::vector<std::string> command = {dir() + "/loader", "call:" + dir() + "/libdsp.so:ftz_on", "state"};
    // Without limwatch the write lasts and the loader reads 9FC0. The watched run below prints
    // 1F80 at the same step, so the difference is the work of --restore.
    EXPECT_EQ(bare(command).out, "call done\nstate 037F 9FC0\n");
    std::vector<std::string> args = {"--restore", "--output=" + files_.path("report.txt")};
    args.insert(args.end(), command.begin(), command.end());
    const Result restored = watch(args);
    EXPECT_EQ(restored.out, "call done\nstate 037F 1F80\n");
    EXPECT_TRUE(has_line(harness::read_file(files_.path("report.txt")),
                         "  restored: the write did not take effect; the program went on with MXCSR 0x1F80"));
}

// Both classes are listed in every build; SetUp skips those that cannot run, so they show as
// skipped instead of vanishing from the results.
INSTANTIATE_TEST_SUITE_P(EachClass, WatchEachClass, ::testing::Values("x86_64", "i386"));

// ---- real Debian software ----

class WatchDebian : public Watch {
protected:
    // These tests rest on 64-bit programs and fixtures, so a 32-bit limwatch, or a build without
    // the x86-64 fixtures, skips them.
    void SetUp() override {
        if (fixtures("x86_64").empty() || sizeof(void*) == 4) GTEST_SKIP() << "the x86-64 build's tests";
    }
};

TEST_F(WatchDebian, NumpyAndCtypesNameTheFastMathInitFunctionTheDlopenAndItsCaller) {
    const std::string lib = fixtures("x86_64") + "/libfast_gcc.so";
    ASSERT_TRUE(std::filesystem::exists(lib));
    // The order in the script counts: the library is loaded before finfo works out the smallest
    // subnormal, so numpy meets flush to zero and warns.
    const std::vector<std::string> command = {
        kPython, "-c", "import numpy, ctypes; ctypes.CDLL('" + lib + "'); numpy.finfo(numpy.float64)"};
    const std::string warning = "The value of the smallest subnormal for <class 'numpy.float64'> type is zero.";
    // The warning has to appear in the bare run first; otherwise its absence under --restore
    // further down would prove nothing.
    ASSERT_NE(bare(command).err.find(warning), std::string::npos);

    const Result r = watch_json(command);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(warning), std::string::npos);
    // Picks the change by its resulting MXCSR instead of taking the first, so another change made
    // by python3 or numpy would not upset the test.
    EXPECT_EQ(json("c = [c for c in changes if c['after']['mxcsr'] == '0x9FC0'][0]\n"
                   "w = c['chain'][0]; x = c['context']\n"
                   "print(w['function'], os.path.basename(w['object']), w['init_function'], c['fast_math_start'])\n"
                   "print(x['kind'], x['call'], x['file'])\n"
                   "b = os.path.basename(x['caller']['object'])\n"
                   "print(b.startswith('_ctypes') and b.endswith('.so'))"),
              "set_fast_math libfast_gcc.so True True\ndlopen dlopen " + lib + "\nTrue\n");
    // --restore: numpy's warning is gone; --error-exitcode gives its N.
    std::vector<std::string> restore = {"--restore", "--output=" + files_.path("r")};
    restore.insert(restore.end(), command.begin(), command.end());
    const Result restored = watch(restore);
    EXPECT_EQ(restored.status, 0);
    // The warning's absence is the proof from the program's side: numpy computed with subnormals
    // intact.
    EXPECT_EQ(restored.err.find(warning), std::string::npos) << restored.err;
    std::vector<std::string> failing = {"--error-exitcode=3", "--output=" + files_.path("r")};
    failing.insert(failing.end(), command.begin(), command.end());
    // The same command ended with 0 above, so the 3 comes from limwatch having found a change.
    EXPECT_EQ(watch(failing).status, 3);
    // The longer library name moves the line break: the first line comes to 77 columns, and "
    // with" would take it to 82. With libfast.so, four characters shorter, "with" still fits.
    const std::string fast_line =
        "  fast-math start-up code: rebuild libfast_gcc.so without -ffast-math/-Ofast;\n"
        "      with GCC 13 or later, -mno-daz-ftz is enough\n";
    std::vector<std::string> plain = {"--output=" + files_.path("t")};
    plain.insert(plain.end(), command.begin(), command.end());
    (void)watch(plain);
    EXPECT_NE(harness::read_file(files_.path("t")).find(fast_line), std::string::npos)
        << harness::read_file(files_.path("t"));
}

TEST_F(WatchDebian, LibqdsFpuFixStartAndItsCaller) {
    const std::string program = fixtures("x86_64") + "/qd_fix";
    // The fixture is there only if the build had libqd's development files, so its absence is a
    // skip and not a failure.
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "no libqd-dev";
    const Result r = watch_json({program});
    EXPECT_EQ(r.status, 0);
    // libqd lowers the x87 precision from extended to double, 0x037F to 0x027F, because its
    // arithmetic needs results rounded to double. The write is in the library, so the second
    // frame, main in qd_fix, is the one that tells who asked for it.
    EXPECT_EQ(json("c = changes[0]\n"
                   "print(len(changes), c['before']['x87_control'], c['after']['x87_control'])\n"
                   "print(c['chain'][0]['function'], os.path.basename(c['chain'][0]['object']))\n"
                   "print(c['chain'][1]['function'], os.path.basename(c['chain'][1]['object']))"),
              "1 0x037F 0x027F\nfpu_fix_start libqd.so.0.0.0\nmain qd_fix\n");
}

TEST_F(WatchDebian, PerlsFesetroundCalledFromPosixsObject) {
    const Result r = watch_json({"/usr/bin/perl", "-MPOSIX", "-e", "POSIX::fesetround(POSIX::FE_DOWNWARD())"});
    EXPECT_EQ(r.status, 0);
    // One call gives two changes, since fesetround writes the x87 word and MXCSR one after the
    // other. Rounding down is 0x0400 in the first and 0x2000 in the second, and the second
    // change's before state already has 0x077F. The caller's object is taken from frame 1, as
    // frame 0 is fesetround itself.
    EXPECT_EQ(json("for c in changes:\n"
                   "    print(c['chain'][0]['function'], os.path.basename(c['chain'][1]['object']),\n"
                   "          c['before']['x87_control'], c['before']['mxcsr'], c['after']['x87_control'],\n"
                   "          c['after']['mxcsr'], c['context']['kind'])"),
              "fesetround POSIX.so 0x037F 0x1F80 0x077F 0x1F80 main\n"
              "fesetround POSIX.so 0x077F 0x1F80 0x077F 0x3F80 main\n");
}

// A debugger traces its own child: that child is left untraced just before
// its PTRACE_TRACEME, so that gdb can trace it, and the report says so.
TEST_F(WatchDebian, AProgramThatTracesItsChildHasItLeftToIt) {
    if (!std::filesystem::exists("/usr/bin/gdb")) GTEST_SKIP() << "no gdb";
    // -nx keeps gdb from reading init files, so a user's settings cannot change the outcome, and
    // -batch makes it quit once the command is done.
    const std::vector<std::string> command = {"/usr/bin/gdb", "-nx", "-batch", "-ex", "run", "--args", "/bin/true"};
    const Result r = watch_json(command);
    EXPECT_EQ(r.status, 0);
    // gdb can say this only if it traced the program to its end, which needs limwatch to have let
    // go of it: a process has one tracer at a time.
    EXPECT_TRUE(has_line_matching(r.out, "\\[Inferior 1 \\(process [0-9]+\\) exited normally\\]")) << r.out;
    // gdb is the process started as the command itself. It may have more than one child left to
    // it, so the query asks for at least one and checks that each names gdb's pid as its tracer.
    EXPECT_EQ(json("gdb = [p for p, e in d['processes'].items() if e['start'] == 'command'][0]\n"
                   "left = [e['detached'] for e in d['processes'].values() if e['detached']]\n"
                   "print(len(left) > 0, all(l == {'why': 'own_tracer', 'tracer': int(gdb)} for l in left))"),
              "True True\n");
}

// Every string of the JSON is valid UTF-8; a byte that is not comes back
// whole through surrogateescape.
TEST_F(Watch, JsonParsesWithACommandNameThatIsNotUtf8) {
    // Neither 0xFF nor 0xFE occurs in valid UTF-8, so the name cannot be taken for text in that
    // encoding.
    const std::string odd = files_.path("ofast-\xff\xfe");
    // copy_file carries the permissions over, so the copy can be run. The ofast fixture makes a
    // change at start-up, which gives the query below a changes[0] to take the pid from.
    std::filesystem::copy_file(fixtures(kOwnClass) + "/ofast", odd);
    const Result r = watch_json({odd});
    EXPECT_EQ(r.status, 0);
    // The name stands in two places, the command and the argv of the process's first exec, and
    // both must keep the odd bytes in the same way.
    EXPECT_EQ(json("raw = d['command'][0].encode('utf-8', 'surrogateescape')\n"
                   "p = d['processes'][str(changes[0]['pid'])]\n"
                   "print(raw.endswith(b'ofast-\\xff\\xfe'), p['execs'][0]['argv'][0] == d['command'][0],\n"
                   "      p['execs'][0]['class'], d['schema_version'])"),
              "True True " + kOwnClass + " 2\n");
}

}  // namespace
