// Signals a parent left ignored or blocked: an ignored one is never handled,
// a blocked SIGFPE is unblocked (the x87 faults need it), and every other
// blocked signal stays blocked.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/inherited_state.h"

namespace {

// The signal probe sends each signal ignored at start the instant after a
// call gives it a handler (tests/signal_probe.cpp); had any been handled,
// the probe would have said "took SIGn" or ended by it. The steps take every
// kind of signal, and the x87 fault still reaches its hook.
TEST(InheritedSignals, OneIgnoredAtStartIsNeverHandledNotEvenForAnInstant) {
    const int ignored[] = {SIGINT, SIGTERM, SIGHUP, SIGRTMIN + 1, SIGTSTP, SIGCONT, SIGWINCH, SIGFPE};
    for (const int signo : ignored) {
        std::vector<std::string> argv = inherited::wrapped({"-i", std::to_string(signo)}, harness::kSignalProbe);
        argv.insert(argv.end(), {"install", "open", "keymode", "leave", "x87"});
        harness::Pty pty(argv);
        EXPECT_EQ(pty.wait_exit(), 42) << "signal " << signo;
        EXPECT_EQ(pty.output(), "keys\r\nhook\r\n") << "signal " << signo;
        EXPECT_TRUE(harness::same_settings(pty.settings(), pty.initial_settings())) << "signal " << signo;
    }
}

// A blocked trap is forced to its default action: without SIGFPE unblocked
// the start-up check's overflow would end each program by SIGFPE, unannounced.
TEST(InheritedSignals, ASigfpeBlockedAtStartLetsLimsweepAndLimreportEndAsTheyDo) {
    const struct {
        const char* name;
        std::vector<std::string> options;
    } masks[] = {
        {"SIGFPE blocked", {"-b", std::to_string(SIGFPE)}},
        {"every signal blocked", {"-B"}},
    };
    for (const auto& mask : masks) {
        inherited::expect_sweep_run(inherited::wrapped(mask.options, harness::kLimsweep), mask.name);
        inherited::expect_report_run(inherited::wrapped(mask.options, inherited::kLimreport), mask.name);
    }
}

// The signals in a /proc/PID/status line's mask ("SigBlk:", "ShdPnd:").
std::uint64_t mask_of(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return 0;
}

constexpr std::uint64_t bit(int signo) { return std::uint64_t{1} << (signo - 1); }

// Of the signals blocked at start, only SIGFPE is unblocked: a SIGUSR1 sent
// at the question stays pending, and the dialogue ends as it always does.
TEST(InheritedSignals, LimpickUnblocksSigfpeAndLeavesEveryOtherBlockedSignalBlocked) {
    const harness::TempDir dir;
    const std::string out_file = dir.path("out.txt");
    const std::vector<int> blocked = {SIGFPE, SIGINT, SIGUSR1, SIGWINCH};
    std::vector<std::string> options;
    for (const int signo : blocked) options.insert(options.end(), {"-b", std::to_string(signo)});
    harness::Pty pty(inherited::wrapped(options, harness::kLimpick), 80, 25, {harness::Redirect::File, out_file});
    ASSERT_TRUE(pty.wait_question()) << pty.output();
    EXPECT_EQ(mask_of(pty.child(), "SigBlk"), bit(SIGINT) | bit(SIGUSR1) | bit(SIGWINCH));

    kill(pty.child(), SIGUSR1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((mask_of(pty.child(), "ShdPnd") & bit(SIGUSR1)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(mask_of(pty.child(), "ShdPnd") & bit(SIGUSR1), 0U) << "SIGUSR1 pending, not delivered";
    inherited::finish_pick_run(pty, out_file, "SIGFPE, SIGINT, SIGUSR1 and SIGWINCH blocked");
}

}  // namespace
