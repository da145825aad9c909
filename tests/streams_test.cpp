// A stream that does not take the output is never a good end: both programs
// still write what they can, name the stream and its error on the standard
// error, and end with status 1, or by the signal the stream's failure sends
// when its disposition is the default.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "console/title.h"
#include "tests/harness.h"

namespace {

const std::string kReport = "Floating point error: Overflow.\nAbnormal program termination\n";
const std::string kSweepOut = std::string(console::kTitle) + "\n" + std::string(80, '=') +
                              "Float: X0=  2 power   -150 | Prev. Value= 1.401298e-45\n"
                              "Float: Xeps=2 power    -23 = 1.192093e-07\n";

// How the program is started: as it is, or with a signal ignored or the
// file size limit at 0, by a shell that then execs it.
const std::string kIgnorePipe = "trap '' PIPE; exec \"$0\"";
const std::string kNoFileSize = "ulimit -f 0; exec \"$0\"";
const std::string kNoFileSizeIgnored = "trap '' XFSZ; ulimit -f 0; exec \"$0\"";

struct Row {
    const char* name;
    harness::Redirect::Kind out;
    std::string wrapper;  // empty: run directly
    int status;
    const char* error;  // the line's error text; nullptr: no line
};

const Row kRows[] = {
    {"stdout closed", harness::Redirect::Closed, "", 1, "Bad file descriptor"},
    {"stdout to /dev/full", harness::Redirect::Full, "", 1, "No space left on device"},
    {"a pipe without a reader", harness::Redirect::BrokenPipe, "", 128 + SIGPIPE, nullptr},
    {"a pipe without a reader, SIGPIPE ignored", harness::Redirect::BrokenPipe, kIgnorePipe, 1, "Broken pipe"},
    {"a file under ulimit -f 0", harness::Redirect::File, kNoFileSize, 128 + SIGXFSZ, nullptr},
    {"a file under ulimit -f 0, SIGXFSZ ignored", harness::Redirect::File, kNoFileSizeIgnored, 1, "File too large"},
};

std::vector<std::string> command(const char* program, const std::string& wrapper) {
    if (wrapper.empty()) return {program};
    return {"/bin/sh", "-c", wrapper, program};
}

// A program names itself as it was invoked.
std::string lost_output_line(const std::string& program, const Row& row) {
    const std::string name = program.substr(program.rfind('/') + 1);
    return row.error != nullptr ? name + ": standard output: " + row.error + "\n" : "";
}

TEST(Streams, LimsweepEndsWithItsFaultReportAndSaysWhatWasLost) {
    for (const char* program : {harness::kLimsweep, harness::kLimsweepO0}) {
        for (const Row& row : kRows) {
            const harness::TempDir dir;
            const harness::Result r = harness::run(command(program, row.wrapper), {row.out, dir.path("out")});
            EXPECT_EQ(r.status, row.status) << row.name;
            const std::string expected_err = row.error != nullptr ? kReport + lost_output_line(program, row) : "";
            EXPECT_EQ(r.err, expected_err) << row.name;
        }
    }
}

TEST(Streams, LimpickWritesItsMessageOrSaysWhyItCouldNot) {
    for (const char* program : {harness::kLimpick, harness::kLimpickO0}) {
        for (const Row& row : kRows) {
            const harness::TempDir dir;
            harness::Pty pty(command(program, row.wrapper), 80, 25, {row.out, dir.path("out")});
            ASSERT_TRUE(pty.wait_question()) << row.name << pty.output();
            pty.type("1\r");
            ASSERT_TRUE(pty.wait_for(std::string(harness::kPrompt) + "\r\r\n")) << row.name;
            const std::size_t end_of_dialogue = pty.output().size();
            pty.type("q");
            EXPECT_EQ(pty.wait_exit(), row.status) << row.name;
            // The standard error is the terminal here.
            EXPECT_EQ(pty.output().substr(end_of_dialogue), harness::on_terminal(lost_output_line(program, row)))
                << row.name;
            EXPECT_TRUE(harness::same_settings(pty.settings(), pty.initial_settings())) << row.name;
        }
    }
}

// The program's own descriptors never take the number of a closed standard
// stream: nothing meant for it reaches the terminal.
TEST(Streams, AClosedStandardStreamStaysClosed) {
    harness::Pty sweep_without_stdout({"/bin/sh", "-c", "exec \"$0\" >&-", harness::kLimsweep});
    EXPECT_EQ(sweep_without_stdout.wait_exit(), 1);
    // On the terminal the report's line end is CR LF, to which the terminal adds its CR.
    EXPECT_EQ(sweep_without_stdout.output(),
              "\x1b[H\x1b[2JFloating point error: Overflow.\r\n"
              "Abnormal program termination\r\r\n"
              "limsweep: standard output: Bad file descriptor\r\n");
    harness::Pty sweep_without_stderr({"/bin/sh", "-c", "exec \"$0\" 2>&-", harness::kLimsweep});
    EXPECT_EQ(sweep_without_stderr.wait_exit(), 1) << "the fault report could not be written";
    EXPECT_EQ(sweep_without_stderr.output().find("Floating point error"), std::string::npos);
    EXPECT_NE(sweep_without_stderr.output().find("Float: Xeps="), std::string::npos);
}

}  // namespace
