// limsweep as its users run it: streams to files, pipes and nowhere, and on
// terminals of 80 and 132 columns.
#include <gtest/gtest.h>

#include <string>

#include "console/title.h"
#include "tests/harness.h"
#include "tests/tmux.h"

namespace {

const std::string kRule(80, '=');
const std::string kX0 = "Float: X0=  2 power   -150 | Prev. Value= 1.401298e-45";
const std::string kXeps = "Float: Xeps=2 power    -23 = 1.192093e-07";
const std::string kStdout = std::string(console::kTitle) + "\n" + kRule + kX0 + "\n" + kXeps + "\n";
// The report's line end suits where it goes: LF to a file or pipe, CR LF to
// a terminal (whose output processing may be off while a program reads keys).
const std::string kStderr = "Floating point error: Overflow.\nAbnormal program termination\n";
const std::string kStderrOnATerminal = "Floating point error: Overflow.\nAbnormal program termination\r\n";

class Sweep : public ::testing::TestWithParam<const char*> {};

TEST_P(Sweep, WritesTitleRuleAndTheSingleLinesThenTheFaultReport) {
    const harness::Result r = harness::run({GetParam()});
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.out, kStdout);
    EXPECT_EQ(r.err, kStderr);
}

TEST_P(Sweep, StdoutToAFileHoldsExactlyTheBytesWritten) {
    const harness::TempDir dir;
    const std::string out = dir.path("sweep-out.txt");
    const std::string err = dir.path("sweep-err.txt");
    const harness::Result r =
        harness::run({GetParam()}, {harness::Redirect::File, out}, {harness::Redirect::File, err});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(harness::read_file(out), kStdout);
    EXPECT_EQ(harness::read_file(err), kStderr);
}

TEST_P(Sweep, OnATerminalItClearsTheScreenAndWrapsAtColumn80) {
    for (int columns : {80, 132}) {
        harness::Pty pty({GetParam()}, columns);
        EXPECT_EQ(pty.wait_exit(), 3);
        // The terminal turns each \n into CR LF; the break after the rule is the program's own.
        std::string expected = "\x1b[H\x1b[2J";
        expected += harness::on_terminal(std::string(console::kTitle) + "\n" + kRule);
        expected += "\r\r\n";  // the program's own CR LF, with the terminal's CR before the LF
        expected += harness::on_terminal(kStdout.substr(console::kTitle.size() + 1 + kRule.size()));
        expected += harness::on_terminal(kStderrOnATerminal);
        EXPECT_EQ(pty.output(), expected) << columns << " columns";
    }
}

TEST_P(Sweep, WithoutAControllingTerminalItClearsTheScreenOfStdout) {
    harness::Pty pty({GetParam()}, 80, 25, {}, false);
    EXPECT_EQ(pty.wait_exit(), 3);
    std::string expected = "\x1b[H\x1b[2J";
    expected += harness::on_terminal(std::string(console::kTitle) + "\n" + kRule) + "\r\r\n";
    expected += harness::on_terminal(kStdout.substr(console::kTitle.size() + 1 + kRule.size()));
    expected += harness::on_terminal(kStderrOnATerminal);
    EXPECT_EQ(pty.output(), expected);
}

TEST_P(Sweep, RedirectedStdoutStillClearsTheTerminal) {
    const harness::TempDir dir;
    const std::string out = dir.path("sweep-pty-out.txt");
    harness::Pty pty({GetParam()}, 132, 25, {harness::Redirect::File, out});
    EXPECT_EQ(pty.wait_exit(), 3);
    EXPECT_EQ(pty.output(), "\x1b[H\x1b[2JFloating point error: Overflow.\r\nAbnormal program termination\r\r\n");
    EXPECT_EQ(harness::read_file(out), kStdout);
}

INSTANTIATE_TEST_SUITE_P(Builds, Sweep, ::testing::Values(harness::kLimsweep, harness::kLimsweepO0));

TEST(SweepScreen, RowsAsTheUserSeesThem) {
    SKIP_WITHOUT_TMUX();
    for (int columns : {80, 132}) {
        tmux::Session session(harness::kLimsweep, columns);
        ASSERT_TRUE(session.wait_exit()) << session.screen();
        EXPECT_EQ(session.status(), 3);
        // The command has ended; wait until the pane shows its last line.
        ASSERT_TRUE(session.wait_screen("Abnormal program termination")) << session.screen();
        const std::vector<std::string> rows = session.rows();
        ASSERT_GE(rows.size(), 6U);
        EXPECT_EQ(rows[0], console::kTitle);
        EXPECT_EQ(rows[1], kRule);
        EXPECT_EQ(rows[2], kX0);
        EXPECT_EQ(rows[3], kXeps);
        EXPECT_EQ(rows[4], "Floating point error: Overflow.");
        EXPECT_EQ(rows[5], "Abnormal program termination");
    }
}

}  // namespace
