// limwatch as its users run it: the built program over the fixture
// libraries and programs (tests/watch_fixtures), over Debian's python3 with
// numpy, over a shell script's children, a 32-bit child, a static and a
// set-group-ID one; its statuses, its report's exact lines and its JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/float_format.h"
#include "tests/harness.h"

namespace {

using harness::Redirect;
using harness::Result;

const std::string kLimwatch = LIMWATCH_PATH;
const std::string kPython = "/usr/bin/python3";

// The fixtures of one class ("x86_64", "i386"); "" where this build has none.
std::string fixtures(const std::string& elf_class) {
    return elf_class == "x86_64" ? WATCH_FIXTURES_X86_64 : WATCH_FIXTURES_I386;
}

std::string power(int exponent) { return "2^" + std::to_string(exponent); }
const core::FloatFormat& single_format() { return core::format_of(core::FloatKind::Single); }
const core::FloatFormat& double_format() { return core::format_of(core::FloatKind::Double); }
const core::FloatFormat& extended_format() { return core::format_of(core::FloatKind::Extended); }

// Every run gets a TMPDIR of its own, which must be empty again after it.
class Watch : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(std::filesystem::is_empty(tmp_.path(""))) << "limwatch left its folder in TMPDIR";
    }
    std::vector<std::string> with_env(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
        std::vector<std::string> full = {"/usr/bin/env", "TMPDIR=" + tmp_.path(".")};
        full.insert(full.end(), env.begin(), env.end());
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }
    Result watch(std::vector<std::string> args, const std::vector<std::string>& env = {}, const Redirect& out = {},
                 const Redirect& err = {}) {
        args.insert(args.begin(), kLimwatch);
        return harness::run(with_env(args, env), out, err);
    }
    Result bare(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return harness::run(with_env(args, env));
    }

    harness::TempDir tmp_;
    harness::TempDir files_;  // the tests' own files
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) found.push_back(line);
    return found;
}

const std::string kNoChange = "limwatch: no change of the float state in 1 process watched\n";

TEST_F(Watch, PassesCommandsStatusAndSignalOnAndSaysWhenNothingChanged) {
    const std::string loader = fixtures("x86_64") + "/loader";
    struct Case {
        std::vector<std::string> command;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{loader, "state"}, 0, "state 037F 1F80\n"},
        {{loader, "state", "exit:7"}, 7, "state 037F 1F80\n"},
        {{loader, "state", "signal:15"}, 143, "state 037F 1F80\n"},
        {{loader, "signal:11"}, 139, ""},
        {{"/bin/sh", "-c", "exit 200"}, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.back());
        const Result r = watch(c.command);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, kNoChange);
    }
}

// A signal that ends limwatch itself ends it by that signal, with its
// folder removed (TearDown checks TMPDIR) and no report.
TEST_F(Watch, EndedBySignalItRemovesItsFolder) {
    for (const auto& [signal, status] : {std::pair{"TERM", 143}, std::pair{"HUP", 129}}) {
        const Result r = watch({"/bin/sh", "-c", std::string("kill -") + signal + " $PPID"});
        EXPECT_EQ(r.status, status) << signal;
        EXPECT_EQ(r.err, "") << signal;
    }
}

// Ctrl-C goes to the terminal's whole foreground group: COMMAND decides
// what it does, and limwatch waits for its end, reports and passes its
// status on. COMMAND starts with SIGINT as limwatch found it (a trap can be
// set on it: the shell inherited it not ignored).
TEST_F(Watch, CtrlCIsCommandsToAnswer) {
    harness::Pty pty(with_env(
        {kLimwatch, "--", "/bin/bash", "-c", "trap 'echo caught; exit 3' INT; echo ready; while :; do sleep 1; done"}));
    ASSERT_TRUE(pty.wait_for("ready"));
    pty.type("\x03");
    EXPECT_EQ(pty.wait_exit(), 3);
    EXPECT_TRUE(contains(pty.output(), "caught\r\n")) << pty.output();
    EXPECT_TRUE(contains(pty.output(), "limwatch: no change of the float state in ")) << pty.output();
}

TEST_F(Watch, OwnFailuresAndCommandsThatCannotRunEndWithOneLine) {
    const std::string not_executable = files_.path("not-executable");
    std::ofstream(not_executable) << "#!/bin/sh\necho ran\n";
    ::chmod(not_executable.c_str(), 0644);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        bool runs = false;
    };
    const Case cases[] = {
        {{"nonesuch-command-for-limwatch"},
         127,
         "limwatch: 'nonesuch-command-for-limwatch': No such file or directory\n"},
        {{"/nonesuch/dir/cmd"}, 127, "limwatch: '/nonesuch/dir/cmd': No such file or directory\n"},
        {{not_executable}, 126, "limwatch: '" + not_executable + "': Permission denied\n"},
        {{"/tmp"}, 126, "limwatch: '/tmp': Permission denied\n"},
        {{"--frobnicate", "/bin/true"},
         125,
         "limwatch: unknown option: --frobnicate (limwatch --help shows the options)\n"},
        {{"--output"},
         125,
         "limwatch: unknown option or missing value: --output (limwatch --help shows the options)\n"},
        {{}, 125, "limwatch: no COMMAND given (limwatch --help shows the usage)\n"},
        {{"--output=/nonesuch/dir/report", "/bin/sh", "-c", "echo ran"},
         125,
         "limwatch: /nonesuch/dir/report: No such file or directory\n"},
        // The report cannot be written: 125 only where COMMAND succeeded.
        {{"--output=/dev/full", "/bin/sh", "-c", "echo ran"},
         125,
         "limwatch: /dev/full: No space left on device\n",
         true},
        {{"--output=/dev/full", "/bin/sh", "-c", "echo ran; exit 4"},
         4,
         "limwatch: /dev/full: No space left on device\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const Result r = watch(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.runs ? "ran\n" : "") << "COMMAND ran or not";
    }
}

// Standard error that does not take the report: 125 where COMMAND
// succeeded, COMMAND's status otherwise; limwatch is not ended by SIGPIPE.
TEST_F(Watch, AReportStandardErrorDoesNotTakeFailsOnlyASucceedingRun) {
    for (const Redirect::Kind kind : {Redirect::Full, Redirect::Closed, Redirect::BrokenPipe}) {
        for (const auto& [exit, status] : {std::pair{"exit 0", 125}, std::pair{"exit 4", 4}}) {
            const Result r =
                harness::run(with_env({kLimwatch, "/bin/sh", "-c", std::string("echo ran; ") + exit}), {}, {kind, ""});
            EXPECT_EQ(r.status, status) << kind << " " << exit;
            EXPECT_EQ(r.out, "ran\n") << kind << " " << exit;
        }
    }
}

TEST_F(Watch, OptionsAfterCommandAreCommandsOwn) {
    for (const std::vector<std::string>& start : {std::vector<std::string>{}, std::vector<std::string>{"--"}}) {
        std::vector<std::string> args = start;
        for (const char* a : {"/bin/sh", "-c", "echo \"$0 $1\"", "--json", "--restore"}) args.emplace_back(a);
        const Result r = watch(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "--json --restore\n");
        EXPECT_EQ(r.err, kNoChange);
    }
    const Result help = watch({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: limwatch [--json] [--output=FILE] [--restore] [--] COMMAND [ARG...]\n"));
    const Result version = watch({"--version"});
    EXPECT_EQ(version.out, "limwatch " PROJECT_VERSION "\n");
}

// The numpy warning that started it all, named, and gone under --restore.
TEST_F(Watch, NamesTheLibraryThatTurnedNumpysSmallestSubnormalToZero) {
    if (access(kPython.c_str(), X_OK) != 0 || harness::run({kPython, "-c", "import numpy"}).status != 0)
        GTEST_SKIP() << kPython << " with numpy is not installed (python3-numpy)";
    const std::string fast = fixtures("x86_64") + "/libfast.so";
    const std::string script =
        "import ctypes, numpy; ctypes.CDLL(\"" + fast + "\"); numpy.finfo(numpy.float64).smallest_subnormal";
    const std::string warning = "The value of the smallest subnormal for <class 'numpy.float64'> type is zero.";

    const Result plain = watch({kPython, "-c", script});
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(contains(plain.err, warning)) << plain.err;
    const std::vector<std::string> heading = lines_starting(plain.err, "limwatch: process ");
    ASSERT_EQ(heading.size(), 1U) << plain.err;
    EXPECT_TRUE(heading[0].ends_with(": dlopen(\"" + fast + "\") changed the state")) << heading[0];
    EXPECT_TRUE(contains(plain.err, "\n  object: " + fast + " (the only object the call added)\n"));
    const std::vector<std::string> caller = lines_starting(plain.err, "  called from: ");
    ASSERT_EQ(caller.size(), 1U);
    EXPECT_TRUE(contains(caller[0], "/_ctypes") && caller[0].ends_with(".so")) << caller[0];
    EXPECT_TRUE(
        contains(plain.err, "\n  MXCSR 0x1F80 -> 0x9FC0: flush_to_zero off -> on, denormals_are_zero off -> on\n"));
    for (const core::FloatFormat* f : {&single_format(), &double_format()})
        EXPECT_TRUE(contains(plain.err, "\n  sse " + std::string(f->name) +
                                            " min subnormal: " + power(f->smallest_subnormal_exponent()) + " -> " +
                                            power(f->smallest_normal_exponent()) + "\n"))
            << plain.err;
    EXPECT_FALSE(contains(plain.err, "restored"));

    const Result restored = watch({"--restore", kPython, "-c", script});
    EXPECT_EQ(restored.status, 0);
    EXPECT_FALSE(contains(restored.err, warning)) << restored.err;
    EXPECT_TRUE(contains(restored.err, "\n  MXCSR 0x1F80 -> 0x9FC0: "));
    EXPECT_TRUE(contains(restored.err, "\n  restored: the state from before was put back, and the program went on\n"));
}

// At start: three start-up libraries, libfast.so among them and brought in
// again by libwrapper.so; the one named is libfast.so.
TEST_F(Watch, FindsTheStartUpObjectThatChangedTheState) {
    const std::string dir = fixtures("x86_64");
    const Result r = watch({dir + "/needs_fast"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "state 037F 9FC0\n");
    const std::vector<std::string> heading = lines_starting(r.err, "limwatch: process ");
    ASSERT_EQ(heading.size(), 1U) << r.err;
    EXPECT_TRUE(heading[0].ends_with(" (" + dir + "/needs_fast), thread " +
                                     heading[0].substr(18, heading[0].find(' ', 18) - 18) +
                                     ": the state at start differs from the one exec gives"))
        << heading[0];
    const std::vector<std::string> object = lines_starting(r.err, "  object: ");
    ASSERT_EQ(object.size(), 1U);
    EXPECT_TRUE(object[0].starts_with("  object: " + dir + "/libfast.so (found by loading each of the ")) << object[0];
    EXPECT_TRUE(
        object[0].ends_with(" objects loaded at start alone in a fresh process: the first, in the order the "
                            "loader runs constructors, whose load makes a change that none of the objects "
                            "it brings in makes)"))
        << object[0];
    EXPECT_TRUE(contains(r.err, "\n  MXCSR 0x1F80 -> 0x9FC0: flush_to_zero off -> on, denormals_are_zero off -> on\n"));

    const Result restored = watch({"--restore", dir + "/needs_fast"});
    EXPECT_EQ(restored.out, "state 037F 1F80\n");
    EXPECT_TRUE(contains(restored.err, "\n  restored: "));
}

TEST_F(Watch, DecodesAnX87PrecisionChangeAndMeasuresItsLimits) {
    const std::string dir = fixtures("x86_64");
    const Result r = watch({dir + "/needs_precision53"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "state 027F 1F80\n");
    EXPECT_TRUE(contains(r.err, "\n  object: " + dir + "/libprecision53.so (found by loading each of the ")) << r.err;
    EXPECT_TRUE(contains(r.err, "\n  x87 control word 0x037F -> 0x027F: precision_control 64 bits -> 53 bits\n"));
    // Extended results rounded to double's significand: its epsilon, and
    // the smallest subnormal one double-significand below the smallest normal.
    const core::FloatFormat& e = extended_format();
    const int double_fraction = double_format().significand_bits - 1;
    EXPECT_TRUE(contains(
        r.err, "\n  x87 extended epsilon: " + power(1 - e.significand_bits) + " -> " + power(-double_fraction) + "\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "\n  x87 extended min subnormal: " + power(e.smallest_subnormal_exponent()) + " -> " +
                                    power(e.smallest_normal_exponent() - double_fraction) + "\n"));
    EXPECT_FALSE(contains(r.err, "sse ")) << "only the x87 changed";
}

// dlopen in the main thread and in a second one, a call that adds two
// objects, and a change made by a function called later.
TEST_F(Watch, ReportsEachLoadInItsThreadAndAChangeNoLoadExplains) {
    const std::string dir = fixtures("x86_64");
    const std::string loader = dir + "/loader";
    struct Case {
        std::vector<std::string> command;
        std::string heading_end;
        std::string object;
        bool other_thread;
    };
    const Case cases[] = {
        {{loader, "open:" + dir + "/libfast.so"},
         ": dlopen(\"" + dir + "/libfast.so\") changed the state",
         "  object: " + dir + "/libfast.so (the only object the call added)",
         false},
        {{loader, "thread:" + dir + "/libfast.so"},
         ": dlopen(\"" + dir + "/libfast.so\") changed the state",
         "  object: " + dir + "/libfast.so (the only object the call added)",
         true},
        // A name relative to the working directory the loader used.
        {{"/bin/sh", "-c", "cd " + dir + " && exec ./loader open:./libfast.so"},
         ": dlopen(\"./libfast.so\") changed the state",
         "  object: " + dir + "/libfast.so (the only object the call added)",
         false},
        {{loader, "mopen:" + dir + "/libfast.so"},
         ": dlmopen(\"" + dir + "/libfast.so\") changed the state",
         "  object: " + dir + "/libfast.so (the only object the call added)",
         false},
        {{loader, "open:" + dir + "/libwrapper.so"},
         ": dlopen(\"" + dir + "/libwrapper.so\") changed the state",
         "  object: " + dir + "/libfast.so (found by loading each of the 2 objects the call added alone",
         false},
        {{loader, "call:" + dir + "/liblater.so:set_flush_to_zero"},
         ": the state changed while running, after dlopen(\"" + dir + "/liblater.so\")",
         "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.back());
        const Result r = watch(c.command);
        EXPECT_EQ(r.status, 0);
        const std::vector<std::string> heading = lines_starting(r.err, "limwatch: process ");
        ASSERT_EQ(heading.size(), 1U) << r.err;
        EXPECT_TRUE(heading[0].ends_with(c.heading_end)) << heading[0];
        const std::string pid = heading[0].substr(18, heading[0].find(' ', 18) - 18);
        const std::string thread = heading[0].substr(heading[0].find(", thread ") + 9);
        EXPECT_EQ(thread.substr(0, thread.find(':')) != pid, c.other_thread) << heading[0];
        if (!c.object.empty()) {
            const std::vector<std::string> object = lines_starting(r.err, "  object: ");
            ASSERT_EQ(object.size(), 1U);
            EXPECT_TRUE(object[0].starts_with(c.object)) << object[0];
            EXPECT_TRUE(contains(r.err, "\n  called from: " + loader + "\n")) << r.err;
        } else {
            EXPECT_FALSE(contains(r.err, "  object: ")) << r.err;
        }
        EXPECT_TRUE(
            contains(r.err, "\n  MXCSR 0x1F80 -> 0x9FC0: flush_to_zero off -> on, denormals_are_zero off -> on\n"));
    }
}

// What the watched program sees: its output, stderr included, its status
// and errno after each call as without limwatch (a socket of its own on the
// number of the library's gets no record), and an environment with only the
// preload and limwatch's one variable added.
TEST_F(Watch, TheProgramBehavesAsWithoutIt) {
    const std::string dir = fixtures("x86_64");
    // Of each class: loads as the program's own calls make them, seen by the
    // loader as made from the calling object (its RUNPATH, its $ORIGIN).
    for (const char* elf_class : {"x86_64", "i386"}) {
        const std::string d = fixtures(elf_class);
        if (d.empty()) continue;
        SCOPED_TRACE(elf_class);
        const std::vector<std::string> command = {d + "/loader",
                                                  "open:" + d + "/libfast.so",
                                                  "thread:" + d + "/libclean.so",
                                                  "mopen:" + d + "/libclean.so",
                                                  "open:/nonesuch/lib.so",
                                                  "call:" + d + "/librunpath.so:open_plugin_by_name",
                                                  "call:" + d + "/librunpath.so:open_plugin_by_origin",
                                                  "state",
                                                  "own-socket:" + d + "/libprecision53.so",
                                                  "exit:3"};
        const std::string report = files_.path("report");
        const Result b = bare(command);
        std::vector<std::string> args = {"--output=" + report};
        args.insert(args.end(), command.begin(), command.end());
        const Result r = watch(args);
        EXPECT_EQ(r.status, b.status);
        EXPECT_EQ(r.out, b.out);
        EXPECT_EQ(r.err, b.err);
        EXPECT_EQ(b.out,
                  "dlopen ok errno 33\nthread dlopen ok errno 33\npthread_create 0 errno 33\ndlmopen ok errno 33\n"
                  "dlopen failed errno 33\nplugin libplugin.so ok\ncall done\nplugin $ORIGIN/plugins/libplugin.so ok\n"
                  "call done\nstate 037F 9FC0\nown socket received 0 bytes\n")
            << "errno EDOM (33) kept through each call";
        EXPECT_TRUE(contains(harness::read_file(report), "changed the state")) << harness::read_file(report);
    }

    // A limwatch built with AddressSanitizer refuses to start under a
    // preload that came before the sanitizer's runtime; a plain one is static.
    std::vector<std::string> env = {"LD_PRELOAD=" + dir + "/libclean.so"};
    if (const char* asan = std::getenv("ASAN_OPTIONS"); asan != nullptr)
        env.push_back(std::string("ASAN_OPTIONS=") + asan + ":verify_asan_link_order=0");
    const Result env_bare = bare({"/usr/bin/env"}, env);
    const Result env_watched = watch({"/usr/bin/env"}, env);
    std::set<std::string> added;
    std::set<std::string> before;
    std::istringstream b_in(env_bare.out);
    for (std::string line; std::getline(b_in, line);) before.insert(line);
    std::istringstream w_in(env_watched.out);
    for (std::string line; std::getline(w_in, line);)
        if (before.erase(line) == 0) added.insert(line);
    EXPECT_TRUE(before.size() == 1 && before.begin()->starts_with("LD_PRELOAD=")) << env_watched.out;
    ASSERT_EQ(added.size(), 2U) << env_watched.out;
    EXPECT_TRUE(added.begin()->starts_with("LD_PRELOAD=") &&
                added.begin()->ends_with("/$LIB/liblimwatch.so:" + dir + "/libclean.so"))
        << *added.begin();
    EXPECT_TRUE(added.rbegin()->starts_with("LIMWATCH=watch:" + tmp_.path("./limwatch."))) << *added.rbegin();
}

// The preload's socket is never one of the standard descriptors, even a
// closed one, and limwatch's own descriptors do not reach COMMAND.
TEST_F(Watch, TakesNoStandardDescriptorAndLeaksNoneIntoExec) {
    const std::vector<std::string> list = {fixtures("x86_64") + "/loader", "fds"};
    const std::string report = files_.path("report");
    std::vector<std::string> watched = {kLimwatch, "--output=" + report};
    watched.insert(watched.end(), list.begin(), list.end());
    const Result b = harness::run(with_env(list), {}, {Redirect::Closed, ""});
    const Result r = harness::run(with_env(watched), {}, {Redirect::Closed, ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(b.out.starts_with("0\n1\n") && !contains(b.out, "\n2\n")) << b.out;
    // One more than bare: the library's own socket, above 2.
    std::string extra = r.out;
    std::istringstream in(b.out);
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = extra.find(line + "\n");
        ASSERT_NE(at, std::string::npos) << line << " gone";
        extra.erase(at, line.size() + 1);
    }
    EXPECT_TRUE(extra.ends_with(" socket\n") && std::count(extra.begin(), extra.end(), '\n') == 1) << r.out;
    EXPECT_GT(std::stoi(extra), 2) << r.out;
}

// A shell script's child reports by its own pid; the JSON parses with
// python's json module and holds what the text says.
TEST_F(Watch, WatchesAScriptsChildrenAndItsJsonParses) {
    const std::string dir = fixtures("x86_64");
    const std::string script = files_.path("run.sh");
    std::ofstream(script) << "#!/bin/sh\n" << dir << "/loader open:" << dir << "/libfast.so\n/bin/true\n";
    ::chmod(script.c_str(), 0755);
    const std::string report = files_.path("report.json");
    const Result r = watch({"--json", "--output=" + report, script});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dlopen ok errno 33\n");
    EXPECT_EQ(r.err, "");
    const std::string check =
        "import json, sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "assert d['command'] == [sys.argv[2]] and d['status'] == 0 and d['restore'] is False, d\n"
        "pids = [p['pid'] for p in d['processes']]\n"
        "assert len(pids) == 3 and len(set(pids)) == 3, d['processes']\n"
        "assert [p['class'] for p in d['processes']] == ['x86_64'] * 3\n"
        "(c,) = d['changes']\n"
        "assert c['pid'] == pids[1] and c['thread'] == c['pid'] and c['at'] == 'dlopen', c\n"
        "assert c['object'] == sys.argv[3] + '/libfast.so' and c['found_by'] == 'only object added', c\n"
        "assert c['caller'] == sys.argv[3] + '/loader' and c['file'] == c['object'], c\n"
        "assert d['schema_version'] == 2, d\n"
        "b, a = c['before'], c['after']\n"
        "assert b['sse']['control'] == '0x1F80' and a['sse']['control'] == '0x9FC0', c\n"
        "assert b['sse']['flush_to_zero'] is False and a['sse']['flush_to_zero'] is True, c\n"
        "assert a['sse']['denormals_are_zero'] is True and a['sse']['rounding'] == 'nearest', c\n"
        "assert a['x87']['control'] == '0x037F' and a['x87']['precision_bits'] == 64, c\n"
        "assert [(f['unit'], f['field'], f['before'], f['after']) for f in c['changed']] == "
        "[('sse', 'flush_to_zero', 'off', 'on'), ('sse', 'denormals_are_zero', 'off', 'on')], c\n"
        "print(' '.join(':'.join([l['unit'], l['format'], l['limit'], str(l['before']['power']), "
        "str(l['after']['power'])]) for l in c['limits']))\n"
        "assert c['restored'] is False and d['not_watched'] == [], d\n";
    const Result parsed = harness::run({kPython, "-c", check, report, script, dir});
    EXPECT_EQ(parsed.err, "");
    const auto exponents = [](const core::FloatFormat& f) {
        return std::to_string(f.smallest_subnormal_exponent()) + ":" + std::to_string(f.smallest_normal_exponent());
    };
    EXPECT_EQ(parsed.out, "sse:single:smallest_subnormal:" + exponents(single_format()) +
                              " sse:double:smallest_subnormal:" + exponents(double_format()) + "\n");
}

// A command line is bytes: its JSON is valid UTF-8 all the same, and a
// script gets the bytes back (python's surrogateescape).
TEST_F(Watch, ItsJsonIsUtf8WhateverTheCommandsBytes) {
    const std::string bytes = "\xff\xc3(\xe2\x82\xac";
    const std::string report = files_.path("report.json");
    const Result r = watch({"--json", "--output=" + report, "/bin/sh", "-c", "exit 0", bytes});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string check =
        "import json, sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "data.decode('utf-8')\n"
        "d = json.loads(data)\n"
        "print(d['command'][3].encode('utf-8', 'surrogateescape').hex(), "
        "d['processes'][0]['command'].encode('utf-8', 'surrogateescape').hex())\n";
    const Result parsed = harness::run({kPython, "-c", check, report});
    EXPECT_EQ(parsed.err, "");
    // "/bin/sh -c exit 0 " and the bytes, in hex.
    EXPECT_EQ(parsed.out, "ffc328e282ac 2f62696e2f7368202d632065786974203020ffc328e282ac\n");
}

// Processes that run at once, each with its changes: every report is read
// whole and belongs to its own process.
TEST_F(Watch, ReportsOfProcessesRunningAtOnceStayApart) {
    const std::string dir = fixtures("x86_64");
    const std::string script = files_.path("many.sh");
    std::ofstream(script) << "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8; do\n  " << dir << "/loader open:" << dir
                          << "/libwrapper.so thread:" << dir << "/libprecision53.so >/dev/null &\ndone\nwait\n";
    ::chmod(script.c_str(), 0755);
    const Result r = watch({"--json", script});
    EXPECT_EQ(r.status, 0);
    const std::string check =
        "import json, sys\n"
        "d = json.loads(sys.argv[1])\n"
        "assert d['unreadable_records'] == 0, d\n"
        "loaders = [p['pid'] for p in d['processes'] if p['command'].startswith(sys.argv[2])]\n"
        "assert len(loaders) == 8, d['processes']\n"
        "for pid in loaders:\n"
        "    mine = [c for c in d['changes'] if c['pid'] == pid]\n"
        "    assert [c['at'] for c in mine] == ['dlopen', 'dlopen'], mine\n"
        "    assert mine[0]['objects'] == [sys.argv[2] + '/libwrapper.so', sys.argv[2] + '/libfast.so'], mine\n"
        "    assert mine[0]['object'] == sys.argv[2] + '/libfast.so', mine\n"
        "    assert mine[1]['object'] == sys.argv[2] + '/libprecision53.so' and mine[1]['thread'] != pid, mine\n"
        "print(len(d['changes']))\n";
    const Result parsed = harness::run({kPython, "-c", check, r.err, dir});
    EXPECT_EQ(parsed.err, "");
    EXPECT_EQ(parsed.out, "16\n");
}

// A child forked without exec is watched as a process of its own, with its
// parent's command.
TEST_F(Watch, WatchesAForkedChild) {
    const std::string dir = fixtures("x86_64");
    const Result r = watch({"--json", dir + "/loader", "fork", "open:" + dir + "/libfast.so"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dlopen ok errno 33\n");
    const std::string check =
        "import json, sys\n"
        "d = json.loads(sys.argv[1])\n"
        "(parent, child) = d['processes']\n"
        "(c,) = d['changes']\n"
        "assert parent['command'] == child['command'] == c['command'] == ' '.join(d['command']), d\n"
        "assert c['pid'] == c['thread'] == child['pid'] != parent['pid'], d\n"
        "print(c['at'], c['object'])\n";
    const Result parsed = harness::run({kPython, "-c", check, r.err});
    EXPECT_EQ(parsed.err, "");
    EXPECT_EQ(parsed.out, "dlopen " + dir + "/libfast.so\n");
}

// The preloaded library of each class imports nothing that allocates or
// locks (its hooks run inside any program, in any thread), and needs no
// library but the C library.
TEST_F(Watch, ThePreloadedLibraryNeitherAllocatesNorLocks) {
    for (const std::string& folder : {std::string(LIMWATCH_LIB_X86_64), std::string(LIMWATCH_LIB_I386)}) {
        if (folder.empty()) continue;
        const std::string library = std::string(LIMWATCH_LIBRARIES) + "/" + folder + "/liblimwatch.so";
        SCOPED_TRACE(library);
        const Result imports = harness::run({"/usr/bin/nm", "-D", "--undefined-only", library});
        ASSERT_EQ(imports.status, 0) << imports.err;
        for (const char* forbidden : {"malloc", "calloc", "realloc", "free@", "_Znw", "_Zdl", "pthread_mutex_lock",
                                      "pthread_rwlock", "sem_wait", "__cxa_guard"})
            EXPECT_FALSE(contains(imports.out, forbidden)) << forbidden << " in\n" << imports.out;
        EXPECT_TRUE(contains(imports.out, " dlsym@")) << imports.out;  // the listing is the real one
        const Result needed = harness::run({"/usr/bin/readelf", "-d", library});
        std::size_t count = 0;
        for (std::size_t at = 0; (at = needed.out.find("(NEEDED)", at)) != std::string::npos; ++at) ++count;
        EXPECT_EQ(count, 1U) << needed.out;
        EXPECT_TRUE(contains(needed.out, "Shared library: [libc.so.6]")) << needed.out;
    }
}

// A 32-bit child of this limwatch: its own class's library and probe.
TEST_F(Watch, WatchesA32BitChild) {
    const std::string dir = fixtures("i386");
    if (dir.empty()) GTEST_SKIP() << "this build has no i386 preload library (the compiler cannot build with -m32)";
    const Result r = watch({"--json", dir + "/needs_fast"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "state 037F 9FC0\n");
    const std::string check =
        "import json, sys\n"
        "d = json.loads(sys.argv[1])\n"
        "(c,) = d['changes']\n"
        "print(c['class'], c['at'], c['found_by'], c['object'], c['before']['sse']['control'], "
        "c['after']['sse']['control'])\n";
    const Result parsed = harness::run({kPython, "-c", check, r.err});
    EXPECT_EQ(parsed.out, "i386 start loaded alone " + dir + "/libfast.so 0x1F80 0x9FC0\n") << parsed.err;

    const Result loaded = watch({dir + "/loader", "thread:" + dir + "/libprecision53.so", "state"});
    EXPECT_EQ(loaded.out, "thread dlopen ok errno 33\npthread_create 0 errno 33\nstate 037F 1F80\n");
    EXPECT_TRUE(contains(loaded.err, "\n  x87 control word 0x037F -> 0x027F: precision_control 64 bits -> 53 bits\n"))
        << loaded.err;
}

// Programs the loader does not preload into still run, and the report says
// why they were not watched.
TEST_F(Watch, SaysPlainlyWhatItCouldNotWatch) {
    const std::string dir = fixtures("x86_64");
    const Result r = watch({dir + "/static"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "state 037F 1F80\n");
    EXPECT_TRUE(r.err.starts_with("limwatch: process ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(" (" + dir +
                                "/static): not watched: a static executable: no loader runs in it, and "
                                "so nothing preloads limwatch's library\n"))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

    if (geteuid() != 0) GTEST_SKIP() << "the set-group-ID case needs root, to give a copy a group not its own";
    const std::string copy = files_.path("loader-setgid");
    std::filesystem::copy_file(dir + "/loader", copy);
    ASSERT_EQ(::chown(copy.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 02755), 0);
    const Result set_id = watch({copy, "open:" + dir + "/libfast.so"});
    if (contains(set_id.err, "changed the state")) GTEST_SKIP() << "TMPDIR's file system ignores set-group-ID bits";
    EXPECT_EQ(set_id.status, 0);
    EXPECT_EQ(set_id.out, "dlopen ok errno 33\n");
    EXPECT_TRUE(set_id.err.ends_with(" (" + copy + " open:" + dir +
                                     "/libfast.so): not watched: set-user-ID or set-group-ID: the loader ignores "
                                     "LD_PRELOAD in it\n"))
        << set_id.err;
}

}  // namespace
