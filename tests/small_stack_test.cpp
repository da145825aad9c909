// The programs run to their end on a 16 KiB stack: the searches, the number
// forms and the fault reports take little of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/inherited_state.h"

namespace {

// The stack's size limit takes effect at the exec, and the stack's start is
// placed at random, so each program runs several times.
constexpr int kRuns = 8;
const std::string kSmallStack = "ulimit -s 16 && exec \"$0\"";

#ifdef __SANITIZE_ADDRESS__
#define SKIP_UNDER_ADDRESS_SANITIZER() GTEST_SKIP() << "AddressSanitizer's own runtime needs a larger stack"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() (void)0
#endif

TEST(SmallStack, LimsweepEndsWithItsFaultReport) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    for (const char* program : {harness::kLimsweep, harness::kLimsweepO0}) {
        for (int run = 0; run < kRuns; ++run) {
            const harness::Result r = harness::run({"/bin/sh", "-c", kSmallStack, program});
            ASSERT_EQ(r.status, 3) << program << " run " << run;
            ASSERT_EQ(r.err, "Floating point error: Overflow.\nAbnormal program termination\n") << program;
        }
    }
}

TEST(SmallStack, LimpickReportsTheExtendedOverflowAndItsMessage) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    const harness::TempDir dir;
    const std::string out_file = dir.path("out.txt");
    for (const char* program : {harness::kLimpick, harness::kLimpickO0}) {
        for (int run = 0; run < kRuns; ++run) {
            harness::Pty pty({"/bin/sh", "-c", kSmallStack, program}, 80, 25, {harness::Redirect::File, out_file});
            ASSERT_TRUE(pty.wait_question()) << program << " run " << run << ": " << pty.output();
            pty.type("3\r");
            ASSERT_TRUE(pty.wait_for("Extended: Xinf= 2 power  16384 =   5.94865747678616E+4931")) << pty.output();
            ASSERT_TRUE(pty.wait_for("Press any key to view the error message and exit...\r\r\n"));
            pty.type("x");
            ASSERT_EQ(pty.wait_exit(), 205) << program << " run " << run;
            ASSERT_EQ(harness::read_file(out_file).substr(0, 21), "Runtime error 205 at ") << program;
        }
    }
}

// The overflow's SIGFPE is delivered on the alternate stack the signal owner
// sets at install: the kernel's signal frame (3376 bytes here, the
// auxiliary vector's AT_MINSIGSTKSZ) needs no room on the program's own
// stack. Each program runs on a 16 KiB stack with its file name, arguments
// and environment filling the top of it, as a large environment does, and
// with address randomization off, so that the stack is laid out alike in
// every run.
//
// On x86-64 each fill lies where the program ends as usual with the frame on
// the alternate stack, and would end by SIGSEGV with the frame on its own
// stack, as measured with g++ and clang++ against builds that leave
// SA_ONSTACK out of the SIGFPE handler's flags (bytes filled): limsweep ends
// as usual up to 14080, and up to 11584 so; limreport up to 11008, and
// below 10304 so; limpick up to 12352, and up to 11840 so. (From 11072 to
// 11328 bytes every program ends before main: the C library's start runs
// out of stack there.)
//
// On i386 the C library's start needs more than any of the programs after
// it (every program ends before main from 11392 bytes), and a frame on the
// program's stack runs out only a few bytes earlier, limreport's from
// 11264: there the programs run with 10240 bytes filled, and the cases show
// only that they run to their end on a stack that full. They do not tell
// where the frame goes.
#ifdef __x86_64__
constexpr int kSweepFilled = 13312;
constexpr int kReportFilled = 10880;
constexpr int kPickFilled = 12160;
#else
constexpr int kSweepFilled = 10240;
constexpr int kReportFilled = 10240;
constexpr int kPickFilled = 10240;
#endif

std::vector<std::string> nearly_full(int filled) { return {"-s", "16384", "-f", std::to_string(filled)}; }

TEST(SmallStack, TheFaultIsReportedWithTheStackNearlyFull) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    inherited::expect_sweep_run(inherited::wrapped(nearly_full(kSweepFilled), harness::kLimsweep), "limsweep");
    inherited::expect_report_run(inherited::wrapped(nearly_full(kReportFilled), inherited::kLimreport), "limreport");
    const harness::TempDir dir;
    const std::string out_file = dir.path("out.txt");
    harness::Pty pty(inherited::wrapped(nearly_full(kPickFilled), harness::kLimpick), 80, 25,
                     {harness::Redirect::File, out_file});
    ASSERT_TRUE(pty.wait_question()) << pty.output();
    inherited::finish_pick_run(pty, out_file, "limpick");
}

}  // namespace
