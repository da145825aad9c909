// The tracer as limwatch runs it, through the test driver and its recording
// observer: fixture programs run traced as child processes in fixed
// environments, each compared with the same program run bare. The state a
// fixture had is what it says itself (fnstcw and stmxcsr around its
// actions), never the tracer's account, which the tests check against it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/tmux.h"

namespace {

using harness::Result;

const std::string kDriver = TRACE_DRIVER_PATH;
const std::string kFixtures = TRACE_FIXTURES_DIR;
const std::string kOwnClass = LIMITS_ARCH_NAME;

std::string fixtures(const std::string& elf_class) {
    return elf_class == "x86_64" ? TRACE_FIXTURES_X86_64 : TRACE_FIXTURES_I386;
}
std::string fixture(const std::string& name, const std::string& elf_class = kOwnClass) {
    return fixtures(elf_class) + "/" + name;
}
// The classes this build traces: both for x86-64, 32-bit only for i386.
std::vector<std::string> traced_classes() {
    std::vector<std::string> classes;
    for (const std::string c : {"x86_64", "i386"})
        if (!fixtures(c).empty() && (kOwnClass == "x86_64" || c == "i386")) classes.push_back(c);
    return classes;
}

std::vector<std::string> lines_of(const std::string& text, const std::string& prefix = "") {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) lines.push_back(line);
    return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// "wrote PID TID OBJECT+OFFSET KIND BEFORE -> AFTER [blocked]" without the
// numbers that change from run to run: "OBJECT KIND BEFORE -> AFTER".
std::vector<std::string> writes(const std::string& events) {
    std::vector<std::string> found;
    static const std::regex kWrote(R"(^wrote \d+ \d+ ([^+ ]+)\+0x[0-9a-f]+ (\w+) (\S+ -> \S+)( blocked)?$)");
    for (const std::string& line : lines_of(events, "wrote ")) {
        std::smatch m;
        if (std::regex_match(line, m, kWrote))
            found.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str() + m[4].str());
    }
    return found;
}

class Trace : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(std::filesystem::is_empty(tmp_.path(""))) << "something was left in TMPDIR";
    }
    std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> e = {"/usr/bin/env",
                                      "-i",
                                      "PATH=/usr/bin:/bin",
                                      "TMPDIR=" + tmp_.path("."),
                                      "XDG_CACHE_HOME=" + cache_.path("."),
                                      "LC_ALL=C"};
        // A sanitized build's options, which `env -i` would drop.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name); value != nullptr) e.push_back(std::string(name) + "=" + value);
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
    Result bare(const std::vector<std::string>& command, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv = env(extra);
        argv.insert(argv.end(), command.begin(), command.end());
        return harness::run(argv);
    }
    // The traced run; its events in events_.
    Result traced(const std::vector<std::string>& command, const std::vector<std::string>& extra = {},
                  bool restore = false) {
        std::vector<std::string> argv = env(extra);
        argv.push_back(kDriver);
        if (restore) argv.emplace_back("--restore");
        argv.push_back("--events=" + files_.path("events"));
        argv.insert(argv.end(), command.begin(), command.end());
        Result r = harness::run(argv);
        events_ = harness::read_file(files_.path("events"));
        return r;
    }
    void expect_no_unseen() const { EXPECT_TRUE(lines_of(events_, "unseen").empty()) << events_; }

    harness::TempDir tmp_;
    harness::TempDir cache_;
    harness::TempDir files_;
    std::string events_;
};

TEST_F(Trace, EachWriterSeenAndItsStateAsTheProgramSawIt) {
    struct Case {
        std::vector<std::string> actions;
        std::vector<std::string> writes;  // OBJECT-less: KIND BEFORE -> AFTER
    };
    const std::vector<Case> cases = {
        {{"fldcw:27F"}, {"fldcw 037F/1F80 -> 027F/1F80"}},
        {{"fldcw:FFFF"}, {"fldcw 037F/1F80 -> 1F7F/1F80"}},
        {{"ldmxcsr:9FC0"}, {"ldmxcsr 037F/1F80 -> 037F/9FC0"}},
        {{"vldmxcsr:3F80"}, {"ldmxcsr 037F/1F80 -> 037F/3F80"}},
        {{"fldenv:7F"}, {"fldenv 037F/1F80 -> 007F/1F80"}},
        {{"frstor:27F"}, {"frstor 037F/1F80 -> 027F/1F80"}},
        {{"fxrstor:9F80"}, {"fxrstor 037F/1F80 -> 037F/9F80"}},
        {{"xrstor:5F80"}, {"xrstor 037F/1F80 -> 037F/5F80"}},
        {{"fldcw:27F", "fninit"}, {"fldcw 037F/1F80 -> 027F/1F80", "fninit 027F/1F80 -> 037F/1F80"}},
        // Written with what is in force: no change, nothing told.
        {{"ldmxcsr:1F80", "fldcw:37F"}, {}},
        {{"ftz-and-back"}, {"ldmxcsr 037F/1F80 -> 037F/9F80", "ldmxcsr 037F/9F80 -> 037F/1F80"}},
    };
    for (const std::string& elf_class : traced_classes()) {
        for (const std::string program : {"actions", "actions_static"}) {
            for (const Case& c : cases) {
                std::vector<std::string> command = {fixture(program, elf_class)};
                command.insert(command.end(), c.actions.begin(), c.actions.end());
                const std::string what = elf_class + " " + program + " " + c.actions.back();  // NOLINT
                SCOPED_TRACE(what);
                const Result b = bare(command);
                const Result t = traced(command);
                EXPECT_EQ(t.status, b.status);
                EXPECT_EQ(t.out, b.out);
                EXPECT_EQ(t.err, b.err);
                std::vector<std::string> seen;
                for (const std::string& w : writes(events_))
                    if (w.starts_with(program + " ")) seen.push_back(w.substr(program.size() + 1));
                EXPECT_EQ(seen, c.writes) << events_;
                // The last write's state is the one the program then said it had.
                if (!c.writes.empty()) {
                    const std::string after = c.writes.back().substr(c.writes.back().rfind(' ') + 1);
                    EXPECT_EQ(lines_of(t.out, "state ").back(), "state " + after);
                }
                expect_no_unseen();
            }
        }
    }
}

TEST_F(Trace, RestoreKeepsTheControlBitsAndTheProgramGoesOn) {
    for (const std::string& elf_class : traced_classes()) {
        SCOPED_TRACE(elf_class);
        const Result t = traced(
            {fixture("actions", elf_class), "fldcw:27F", "ldmxcsr:9FC2", "fxrstor:8040", "fninit", "state"}, {}, true);
        EXPECT_EQ(t.status, 0);
        // Every state the program saw is the exec state; ldmxcsr's flag 0x2
        // is the one it loaded (the flags are not control bits).
        for (const std::string& line : lines_of(t.out, "state ")) EXPECT_EQ(line, "state 037F/1F80");
        const std::vector<std::string> w = writes(events_);
        for (const std::string expected :
             {"fldcw 037F/1F80 -> 027F/1F80 blocked", "ldmxcsr 037F/1F80 -> 037F/9FC0 blocked",
              "fxrstor 037F/1F80 -> 037F/8040 blocked"})
            EXPECT_TRUE(std::ranges::any_of(w, [&](const std::string& s) { return contains(s, expected); }))
                << expected << "\n"
                << events_;
        expect_no_unseen();
    }
}

TEST_F(Trace, ThreadsAndProcessesEachSeenWithTheStatusAsBare) {
    struct Case {
        std::vector<std::string> actions;
        std::size_t writes;
    };
    const std::vector<Case> cases = {
        {{"thread:ldmxcsr:9FC0,state", "state"}, 1},
        {{"small:ldmxcsr:9FC0,fldcw:27F,state"}, 2},  // a 16 KiB stack
        {{"thrd:ldmxcsr:9FC0"}, 1},
        {{"detached:ldmxcsr:9FC0"}, 1},  // the thread and main end by pthread_exit
        {{"fork:ldmxcsr:9FC0,state", "state"}, 1},
        {{"closefds", "ldmxcsr:9FC0"}, 1},
        {{"ldmxcsr:9FC0", "_exit:5"}, 1},
        {{"ldmxcsr:9FC0", "exit:7"}, 1},
        {{"thread:ldmxcsr:9FC0,_exit:3"}, 1},        // exit_group from a thread, main still running
        {{"ldmxcsr:9FC0", "signal:B"}, 1},           // SIGSEGV: 139
        {{"badmxcsr"}, 0},                           // a reserved bit: the unit's own fault, 139
        {{"handler"}, 1},                            // a write in a signal handler; sigreturn puts back
        {{"spinner", "ldmxcsr:9FC0", "exit:0"}, 1},  // a process that exits with a thread running
        {{"spinner", "ldmxcsr:9FC0", "_exit:4"}, 1},
    };
    for (const std::string& elf_class : traced_classes()) {
        // An exec from a thread that is not the leader: the exec takes the
        // other threads away and the new image is watched.
        std::vector<Case> all = cases;
        all.push_back({{"thread:exec:" + fixture("actions", elf_class) + ":ldmxcsr:9FC0", "state"}, 1});
        for (const Case& c : all) {
            std::vector<std::string> command = {fixture("actions", elf_class)};
            command.insert(command.end(), c.actions.begin(), c.actions.end());
            SCOPED_TRACE(elf_class + " " + c.actions.front());
            const Result b = bare(command);
            const Result t = traced(command);
            EXPECT_EQ(t.status, b.status);
            EXPECT_EQ(t.out, b.out);
            EXPECT_EQ(t.err, b.err);
            EXPECT_EQ(writes(events_).size(), c.writes) << events_;
            expect_no_unseen();
        }
    }
}

TEST_F(Trace, APoolOfWorkersThatBlockEverySignalIsWatchedAndLeftAsItWas) {
    for (const std::string& elf_class : traced_classes()) {
        SCOPED_TRACE(elf_class);
        const std::vector<std::string> command = {fixture("actions", elf_class), "pool:4"};
        const Result b = bare(command);
        const Result t = traced(command);
        EXPECT_EQ(t.status, 0);
        // Each worker's own account: FTZ set, and the mask it set, as bare.
        std::vector<std::string> bare_lines = lines_of(b.out, "worker ");
        std::vector<std::string> traced_lines = lines_of(t.out, "worker ");
        std::ranges::sort(bare_lines);
        std::ranges::sort(traced_lines);
        EXPECT_EQ(traced_lines, bare_lines);
        ASSERT_EQ(traced_lines.size(), 4U);
        EXPECT_TRUE(contains(traced_lines[0], "037F/9F80"));
        // One write a worker, each in its own thread.
        std::vector<std::string> threads;
        for (const std::string& line : lines_of(events_, "wrote "))
            if (contains(line, "ldmxcsr 037F/1F80 -> 037F/9F80"))
                threads.push_back(line.substr(0, line.find(" actions")));
        std::ranges::sort(threads);
        EXPECT_EQ(threads.size(), 4U) << events_;
        EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end());
        expect_no_unseen();
    }
}

TEST_F(Trace, LoadsTellTheirObjectsBeforeTheirInitFunctionsRun) {
    for (const std::string& elf_class : traced_classes()) {
        SCOPED_TRACE(elf_class);
        const std::string dir = fixtures(elf_class);
        // libfast.so's fast-math start-up code, in the dlopen's load.
        Result t = traced({dir + "/actions", "open:" + dir + "/libfast.so", "state"});
        EXPECT_EQ(lines_of(t.out, "state "), std::vector<std::string>{"state 037F/9FC0"});
        EXPECT_EQ(writes(events_), std::vector<std::string>{"libfast.so ldmxcsr 037F/1F80 -> 037F/9FC0"});
        const std::vector<std::string> events = lines_of(events_);
        const auto mapped = std::ranges::find_if(
            events, [](const std::string& e) { return e.starts_with("mapped ") && contains(e, " libfast.so"); });
        const auto wrote = std::ranges::find_if(events, [](const std::string& e) { return e.starts_with("wrote "); });
        EXPECT_LT(mapped, wrote) << events_;
        // A constructor that dlopens a second changer: both, each its own.
        t = traced({dir + "/actions", "open:" + dir + "/libopener.so", "state"},
                   {"TRACE_SECOND=" + dir + "/libprecision.so"});
        EXPECT_EQ(lines_of(t.out, "state "), std::vector<std::string>{"state 027F/5F80"});
        EXPECT_EQ(writes(events_), (std::vector<std::string>{"libprecision.so fldcw 037F/1F80 -> 027F/1F80",
                                                             "libopener.so ldmxcsr 027F/1F80 -> 027F/5F80"}))
            << events_;
        // Two changers in one dlopen.
        t = traced({dir + "/actions", "open:" + dir + "/libpair.so", "state"});
        EXPECT_EQ(lines_of(t.out, "state "), std::vector<std::string>{"state 027F/9FC0"});
        std::vector<std::string> w = writes(events_);
        std::ranges::sort(w);
        EXPECT_EQ(w, (std::vector<std::string>{"libfast.so ldmxcsr 027F/1F80 -> 027F/9FC0",
                                               "libprecision.so fldcw 037F/1F80 -> 027F/1F80"}))
            << events_;
        EXPECT_EQ(lines_of(events_, "mapped ").size(), 3U) << events_;  // exec, start, the one dlopen
        // A library's function that sets FTZ, a later one that clears it.
        t = traced({dir + "/actions", "call:" + dir + "/libftz.so:ftz_on", "call:" + dir + "/libftz.so:ftz_off"});
        EXPECT_EQ(writes(events_), (std::vector<std::string>{"libftz.so ldmxcsr 037F/1F80 -> 037F/9F80",
                                                             "libftz.so ldmxcsr 037F/9F80 -> 037F/1F80"}));
        expect_no_unseen();
    }
}

TEST_F(Trace, TheRealClients) {
    const std::string python = "/usr/bin/python3";
    if (kOwnClass != "x86_64" || access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "needs Debian's python3";
    // numpy's import: writers reached, not one write unseen.
    Result t = traced({python, "-c", "import numpy"});
    EXPECT_EQ(t.status, 0) << t.err;
    expect_no_unseen();
    // numpy with a -Ofast library by ctypes: the write in libfast.so's init
    // function, in the loading thread; --restore takes numpy's warning away.
    const std::string script = "import numpy, ctypes; ctypes.CDLL('" + fixture("libfast.so") +
                               "'); print(numpy.finfo(numpy.float64).smallest_subnormal)";
    const Result b = bare({python, "-c", script});
    EXPECT_TRUE(contains(b.err, "smallest subnormal")) << b.err;
    t = traced({python, "-c", script});
    EXPECT_EQ(t.out, b.out);
    EXPECT_EQ(t.err, b.err);
    std::vector<std::string> w = writes(events_);
    EXPECT_EQ(std::ranges::count(w, "libfast.so ldmxcsr 037F/1F80 -> 037F/9FC0"), 1) << events_;
    const std::string python_pid =
        lines_of(events_, "exec ").front().substr(5, lines_of(events_, "exec ").front().find(' ', 5) - 5);
    EXPECT_TRUE(contains(events_, "wrote " + python_pid + " " + python_pid + " libfast.so")) << events_;
    expect_no_unseen();
    t = traced({python, "-c", script}, {}, true);
    EXPECT_EQ(t.status, 0);
    EXPECT_FALSE(contains(t.err, "smallest subnormal")) << t.err;
    EXPECT_EQ(t.out, "5e-324\n");
    // perl's POSIX::fesetround(FE_DOWNWARD): libm's fesetround writes both.
    t = traced({"/usr/bin/perl", "-MPOSIX=:fenv_h", "-e", "POSIX::fesetround(FE_DOWNWARD)"});
    EXPECT_EQ(t.status, 0);
    w = writes(events_);
    EXPECT_EQ(w, (std::vector<std::string>{"libm.so.6 fldcw 037F/1F80 -> 077F/1F80",
                                           "libm.so.6 ldmxcsr 077F/1F80 -> 077F/3F80"}))
        << events_;
    // libqd's fpu_fix_start: precision 64 -> 53.
    if (access(fixture("qd_fix").c_str(), X_OK) == 0) {
        t = traced({fixture("qd_fix")});
        EXPECT_EQ(t.out, "before 037F\nafter 027F\n");
        EXPECT_EQ(writes(events_), std::vector<std::string>{"libqd.so.0 fldcw 037F/1F80 -> 027F/1F80"}) << events_;
    }
    // An -Ofast executable's own init function, before main.
    for (const std::string& elf_class : traced_classes()) {
        t = traced({fixture("ofast", elf_class)});
        EXPECT_EQ(t.out, "main 9FC0\n");
        EXPECT_EQ(writes(events_), std::vector<std::string>{"ofast ldmxcsr 037F/1F80 -> 037F/9FC0"}) << events_;
    }
    expect_no_unseen();
}

TEST_F(Trace, TheOtherClassInEitherDirection) {
    if (kOwnClass != "x86_64" || fixtures("i386").empty()) GTEST_SKIP() << "needs both classes";
    Result t = traced({fixture("actions", "x86_64"), "vfork:" + fixture("actions", "i386") + ":ldmxcsr:9FC0"});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(lines_of(t.out, "state "), std::vector<std::string>{"state 037F/9FC0"});
    EXPECT_EQ(writes(events_), std::vector<std::string>{"actions ldmxcsr 037F/1F80 -> 037F/9FC0"});
    EXPECT_EQ(lines_of(events_, "exec ").size(), 2U);
    EXPECT_TRUE(contains(lines_of(events_, "exec ")[1], " 32 "));
    t = traced({fixture("actions", "i386"), "vfork:" + fixture("actions_static", "x86_64") + ":fldcw:27F"});
    EXPECT_EQ(lines_of(t.out, "state "), std::vector<std::string>{"state 027F/1F80"});
    EXPECT_EQ(writes(events_), std::vector<std::string>{"actions_static fldcw 037F/1F80 -> 027F/1F80"});
    expect_no_unseen();
}

TEST_F(Trace, AnI386BuildSaysSoOfA64BitChild) {
    if (kOwnClass != "i386" || fixtures("x86_64").empty()) GTEST_SKIP() << "the i386 build's case";
    const std::vector<std::string> command = {fixture("actions", "i386"),
                                              "vfork:" + fixture("actions", "x86_64") + ":ldmxcsr:9FC0"};
    const Result b = bare(command);
    const Result t = traced(command);
    EXPECT_EQ(t.out, b.out);
    EXPECT_EQ(lines_of(events_, "detached ").size(), 1U);
    EXPECT_TRUE(contains(events_, " other-class ")) << events_;
}

TEST_F(Trace, TheProgramSeesWhatItWouldBare) {
    // Its environment (its own LD_PRELOAD included), descriptors, signal
    // dispositions and mask, stack limit; nothing left in a long TMPDIR.
    const std::string preload = fixture("libftz.so");
    const std::vector<std::string> extra = {"LD_PRELOAD=" + preload, "A_VARIABLE=with spaces: and colons"};
    for (const std::string& elf_class : traced_classes()) {
        SCOPED_TRACE(elf_class);
        const std::vector<std::string> command = {"/bin/sh", "-c",
                                                  "trap '' USR2; ulimit -s 4096; exec \"$0\" env fds status stack",
                                                  fixture("actions", elf_class)};
        const Result b = bare(command, extra);
        const Result t = traced(command, extra);
        EXPECT_EQ(t.status, b.status);
        EXPECT_EQ(t.out, b.out);
        EXPECT_EQ(t.err, b.err);
        EXPECT_TRUE(contains(t.out, "env LD_PRELOAD=" + preload));
        EXPECT_TRUE(contains(t.out, "SigIgn:"));
    }
}

TEST_F(Trace, WhatCommandLeavesRunningGoesOnUntraced) {
    // The shell ends at once; its background job outlives the tracer, which
    // lets it go (it is not killed with the tracer) and returns the shell's
    // status. A long TMPDIR changes nothing: the tracer makes no file.
    const std::string long_tmp = tmp_.path(std::string(200, 'd'));
    std::filesystem::create_directory(long_tmp);
    const std::vector<std::string> command = {
        "/bin/sh", "-c", "(\"$0\" ldmxcsr:9FC0 fork:state; echo late) & echo early", fixture("actions")};
    const Result b = bare(command, {"TMPDIR=" + long_tmp});
    const Result t = traced(command, {"TMPDIR=" + long_tmp});
    EXPECT_EQ(t.status, 0);
    // The job's lines come in its own order after the shell's.
    EXPECT_EQ(lines_of(t.out).front(), "early");
    std::vector<std::string> bare_lines = lines_of(b.out);
    std::vector<std::string> traced_lines = lines_of(t.out);
    std::ranges::sort(bare_lines);
    std::ranges::sort(traced_lines);
    EXPECT_EQ(traced_lines, bare_lines);
    EXPECT_TRUE(std::filesystem::is_empty(long_tmp));
    std::filesystem::remove(long_tmp);
}

TEST_F(Trace, ExecFailuresAndAKernelThatRefusesPtrace) {
    Result t = traced({files_.path("missing")});
    EXPECT_EQ(t.status, 127);
    std::ofstream(files_.path("not-executable")) << "#!/bin/sh\n";
    t = traced({files_.path("not-executable")});
    EXPECT_EQ(t.status, 126);
    // ptrace refused: one line, 125, and COMMAND never ran. A sanitized
    // build's leak check, which needs ptrace too, is off in that run.
    const char* asan = std::getenv("ASAN_OPTIONS");
    t = harness::run({"/usr/bin/env", std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0",
                      kFixtures + "/deny_ptrace", kDriver, "--events=" + files_.path("events"), fixture("actions"),
                      "state"});
    EXPECT_EQ(t.status, 125);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(lines_of(t.err).size(), 1U) << t.err;
    EXPECT_TRUE(contains(t.err, "Operation not permitted")) << t.err;
}

TEST_F(Trace, ProgramsThatTraceThemselves) {
    // gdb runs its inferior as bare; the inferior is left to gdb.
    const std::vector<std::string> gdb = {"/usr/bin/gdb", "-nx",    "-batch",           "-ex",
                                          "run",          "--args", fixture("actions"), "ldmxcsr:9FC0"};
    // Debian's gdb is a 64-bit program: the i386 build leaves it untraced.
    const bool with_gdb = access(gdb[0].c_str(), X_OK) == 0 && kOwnClass == "x86_64";
    Result b;
    Result t;
    if (with_gdb) {
        b = bare(gdb);
        t = traced(gdb);
        EXPECT_EQ(t.status, b.status);
        static const std::regex kProcess(R"(process \d+)");
        EXPECT_EQ(std::regex_replace(t.out, kProcess, "process N"), std::regex_replace(b.out, kProcess, "process N"));
        EXPECT_TRUE(contains(t.out, "state 037F/9FC0"));
        EXPECT_TRUE(contains(events_, " own-tracer ")) << events_;
    }
#if TRACE_LEAK_FIXTURE
    // LeakSanitizer's check at exit: its report and status as bare, the
    // write before it seen.
    b = bare({kFixtures + "/leak"}, {"ASAN_OPTIONS=detect_leaks=1"});
    t = traced({kFixtures + "/leak"}, {"ASAN_OPTIONS=detect_leaks=1"});
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(t.status, b.status);
    EXPECT_EQ(t.out, b.out);
    EXPECT_TRUE(contains(t.err, "detected memory leaks")) << t.err;
    EXPECT_EQ(lines_of(t.err, "SUMMARY"), lines_of(b.err, "SUMMARY"));
    EXPECT_EQ(writes(events_), std::vector<std::string>{"leak ldmxcsr 037F/1F80 -> 037F/9F80"});
    EXPECT_TRUE(contains(events_, " untraced ")) << events_;
#endif
}

TEST_F(Trace, SetUserIdProgramTracedAsRootLeftUntracedOtherwise) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a set-user-ID root program";
    const passwd* nobody = getpwnam("nobody");  // cppcheck-suppress getpwnamCalled ; one thread
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    // A folder nobody may enter whatever TMPDIR's mode: beside the
    // fixtures, removed at the end; the set-user-ID root copy in it.
    const std::string dir = kFixtures + "/setid." + std::to_string(getpid());
    std::filesystem::create_directory(dir);
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove_all(path); }
    } remove{dir};
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string program = dir + "/euid";
    std::filesystem::copy_file(fixture("euid"), program);
    ASSERT_EQ(chmod(program.c_str(), 04755), 0);
    // Exec'd by a vfork child, which shares its parent's memory until then.
    const std::vector<std::string> spawn = {fixture("actions"), "vfork:" + program};
    const Result t = traced(spawn);
    EXPECT_EQ(t.out, "euid 0\nchild status 0\n");
    EXPECT_EQ(lines_of(events_, "exec ").size(), 2U) << events_;
    EXPECT_FALSE(contains(events_, "detached")) << events_;
    // As nobody: what the program says is what it says bare, and where the
    // exec gained privilege bare (not a nosuid mount), the tracer left it
    // untraced to gain it; the parent, whose memory the child used, goes on
    // watched.
    std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                          "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    std::vector<std::string> command = as_nobody;
    command.insert(command.end(), spawn.begin(), spawn.end());
    const Result b = bare(command);
    command = as_nobody;
    command.insert(command.end(), {kDriver, "--events=" + dir + "/events"});
    command.insert(command.end(), spawn.begin(), spawn.end());
    const Result u = bare(command);
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.out, b.out);
    const std::string events = harness::read_file(dir + "/events");
    EXPECT_EQ(contains(events, " set-id "), b.out == "euid 0\nchild status 0\n") << events;
    EXPECT_TRUE(contains(events, "exit ")) << events;
}

TEST_F(Trace, CtrlZStopsTheCommandAndFgGoesOn) {
    SKIP_WITHOUT_TMUX();
    tmux::Session s("", 80, 25, true);
    s.type(kDriver + " " + fixture("actions") + " read state");
    s.key("Enter");
    ASSERT_TRUE(s.wait_screen("waiting")) << s.screen();
    s.key("C-z");
    ASSERT_TRUE(s.wait_screen("Stopped")) << s.screen();
    s.type("fg");
    s.key("Enter");
    s.type("hello");
    s.key("Enter");
    ASSERT_TRUE(s.wait_screen("read hello")) << s.screen();
    EXPECT_TRUE(s.wait_screen("state 037F/1F80")) << s.screen();
    s.type("echo status=$?");
    s.key("Enter");
    EXPECT_TRUE(s.wait_screen("status=0")) << s.screen();
}

TEST_F(Trace, AKilledTracerTakesItsCommandWithIt) {
    // PTRACE_O_EXITKILL: limwatch killed, COMMAND is not left traced and stopped.
    const std::string events = files_.path("events");
    const std::string events_option = "--events=" + events;
    const std::string actions = fixture("actions");
    const std::string cache = "XDG_CACHE_HOME=" + cache_.path(".");
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const pid_t driver = fork();
    if (driver == 0) {
        // The command waits for a line that never comes.
        dup2(input[0], STDIN_FILENO);
        close(input[0]);
        close(input[1]);
        const char* argv[] = {kDriver.c_str(), events_option.c_str(), actions.c_str(), "read", nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", cache.c_str(), nullptr};
        execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
        _exit(127);
    }
    std::vector<int> children;
    while ((children = harness::children_of(driver)).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int command = children.front();
    // Running the command: it has been mapped.
    while (!contains(harness::read_file(events), "mapped ")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(driver, SIGKILL);
    int status = 0;
    waitpid(driver, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The command goes with it (reaped, or a zombie waiting for init);
    // bounded, so that a command left stopped fails the test.
    const auto gone = [command] {
        const std::string stat = harness::read_file("/proc/" + std::to_string(command) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
    };
    for (int i = 0; i < 10000 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(gone());
    close(input[0]);
    close(input[1]);
}

}  // namespace
