// Both programs run to their end on a 16 KiB stack: the searches, the number
// forms and the fault reports take little of it.
#include <gtest/gtest.h>

#include <string>

#include "tests/harness.h"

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

}  // namespace
