// The failure paths, in-process: the system calls of the terminal and of the
// ways out replaced at link time by stand-ins that fail as the real ones can
// (EINTR, short writes, EIO, end of input, a hang-up), by tables.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "console/console.h"
#include "core/system_calls.h"
#include "pick/checked_output.h"
#include "pick/choose_type.h"
#include "pick/end_run.h"
#include "pick/globals.h"
#include "pick/number_reader.h"
#include "sweep/fault_report.h"

namespace {

namespace sys = core::sys;

constexpr int kTerminalFd = 1000;  // what the stand-in open gives for /dev/tty
constexpr long kAll = -1;

// One write: how many bytes it takes (kAll: everything), or the errno it fails with.
struct WriteStep {
    long take;
    int error = 0;
};
// One read: the bytes it delivers (one by one, as the console reads them),
// or the errno it fails with; neither is the end of input (read gives 0).
struct ReadStep {
    std::string bytes;
    int error = 0;
};

struct Exited {
    int status;
};

// The stand-ins' script and what they saw.
struct FakeSystem {
    std::deque<WriteStep> writes;
    std::deque<ReadStep> reads;
    std::deque<int> poll_errors;   // errno of each failing poll before the next succeeds
    std::deque<int> poll_signals;  // signals that interrupt the next polls, one each
    std::map<int, std::string> written;
    bool terminal_exists = true;
    bool hung_up = false;  // after a read failed with EIO: the terminal writes fail too
    // The console's calls (terminal writes, reads and polls) counted from 0;
    // the one numbered fail_at fails with EIO (ENOMEM for a poll).
    int console_calls = 0;
    int fail_at = -1;
};
FakeSystem fake;

bool fails_now() { return fake.console_calls++ == fake.fail_at; }

ssize_t fake_write(int fd, const void* data, std::size_t size) {
    if (fd == kTerminalFd && fails_now()) {
        errno = EIO;
        return -1;
    }
    WriteStep step{kAll};
    if (fake.hung_up && fd == kTerminalFd) step = {0, EIO};
    if (!fake.writes.empty()) {
        step = fake.writes.front();
        fake.writes.pop_front();
    }
    if (step.error != 0) {
        errno = step.error;
        return -1;
    }
    const std::size_t taken = step.take == kAll ? size : std::min(size, static_cast<std::size_t>(step.take));
    fake.written[fd].append(static_cast<const char*>(data), taken);
    return static_cast<ssize_t>(taken);
}

ssize_t fake_read(int /*fd*/, void* buffer, std::size_t /*size*/) {
    if (fails_now()) {
        errno = EIO;
        return -1;
    }
    if (fake.reads.empty()) return 0;
    ReadStep& step = fake.reads.front();
    if (step.error != 0) {
        errno = step.error;
        fake.hung_up = step.error == EIO;
        fake.reads.pop_front();
        return -1;
    }
    if (step.bytes.empty()) {
        fake.reads.pop_front();
        return 0;
    }
    *static_cast<char*>(buffer) = step.bytes[0];
    step.bytes.erase(0, 1);
    if (step.bytes.empty()) fake.reads.pop_front();
    return 1;
}

int fake_poll(pollfd* fds, nfds_t /*count*/, int /*timeout_ms*/) {
    if (fails_now()) {
        errno = ENOMEM;
        return -1;
    }
    if (!fake.poll_signals.empty()) {
        const int signal = fake.poll_signals.front();
        fake.poll_signals.pop_front();
        (void)raise(signal);  // its handler runs and returns
        // cppcheck-suppress unreachableCode
        errno = EINTR;
        return -1;
    }
    if (!fake.poll_errors.empty()) {
        errno = fake.poll_errors.front();
        fake.poll_errors.pop_front();
        return -1;
    }
    fds[0].revents = POLLIN;
    return 1;
}

}  // namespace

// The stand-ins, linked in place of the system's own calls: every terminal
// call of this binary reaches them, none reaches the kernel.
namespace core::sys {

int open(const char* path, int /*flags*/) {
    if (std::strcmp(path, "/dev/tty") != 0 || !fake.terminal_exists) {
        errno = ENXIO;
        return -1;
    }
    return kTerminalFd;
}
int close(int /*fd*/) { return 0; }
ssize_t read(int fd, void* buffer, std::size_t size) { return fake_read(fd, buffer, size); }
ssize_t write(int fd, const void* data, std::size_t size) { return fake_write(fd, data, size); }
int poll(pollfd* fds, nfds_t count, int timeout_ms) { return fake_poll(fds, count, timeout_ms); }
int tcgetattr(int /*fd*/, termios* settings) {
    *settings = termios{};
    return 0;
}
int tcsetattr(int /*fd*/, int /*action*/, const termios* /*settings*/) { return 0; }
pid_t tcgetpgrp(int /*fd*/) { return getpgrp(); }
bool isatty(int /*fd*/) { return false; }
int terminal_columns(int /*fd*/) { return 0; }
int bytes_waiting(int /*fd*/) { return 0; }
int pipe(int* /*ends*/) {
    errno = ENFILE;
    return -1;
}
int duplicate_from(int fd, int /*lowest*/) { return fd; }
void exit(int status) { throw Exited{status}; }

}  // namespace core::sys

namespace {

class FailurePaths : public ::testing::Test {
protected:
    void SetUp() override { fake = FakeSystem{}; }
    void TearDown() override { console::close(); }
};

TEST_F(FailurePaths, WriteAllGoesOnAfterInterruptionsAndShortWrites) {
    struct Case {
        const char* name;
        std::vector<WriteStep> steps;
        bool ok;
        const char* written;
    } const cases[] = {
        {"at once", {}, true, "abcdef"},
        {"EINTR first", {{0, EINTR}}, true, "abcdef"},
        {"short writes", {{2}, {1}, {0, EINTR}, {kAll}}, true, "abcdef"},
        {"EIO", {{0, EIO}}, false, ""},
        {"EIO after a short write", {{4}, {0, EIO}}, false, "abcd"},
        {"nothing taken", {{0}}, false, ""},
    };
    for (const Case& c : cases) {
        fake = FakeSystem{};
        fake.writes.assign(c.steps.begin(), c.steps.end());
        EXPECT_EQ(sys::write_all(7, "abcdef", 6), c.ok) << c.name;
        EXPECT_EQ(fake.written[7], c.written) << c.name;
    }
}

TEST_F(FailurePaths, TheConsoleWriteFailsOnlyWhenTheTerminalRefuses) {
    struct Case {
        const char* name;
        std::vector<WriteStep> steps;
        bool ok;
    } const cases[] = {
        {"taken", {}, true},
        {"EINTR", {{0, EINTR}, {0, EINTR}}, true},
        {"short", {{1}, {1}}, true},
        {"EIO (hung up)", {{0, EIO}}, false},
        {"nothing taken", {{0}}, false},
    };
    ASSERT_TRUE(console::open());
    for (const Case& c : cases) {
        fake.written.clear();
        fake.writes.assign(c.steps.begin(), c.steps.end());
        EXPECT_EQ(console::write("hello"), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(fake.written[kTerminalFd], "hello") << c.name;
        }
    }
}

TEST_F(FailurePaths, WithoutATerminalNothingIsWrittenOrRead) {
    fake.terminal_exists = false;
    EXPECT_FALSE(console::open());
    EXPECT_FALSE(console::write("x"));
    std::array<char, console::kLineBufferSize> line{};
    std::size_t length = 99;
    EXPECT_FALSE(console::read_line(line, length));
    EXPECT_EQ(length, 0U);
    console::wait_key();  // returns at once
    EXPECT_TRUE(fake.written.empty());
}

TEST_F(FailurePaths, TheConsoleReadEndsOnlyWhenTheTerminalIsGone) {
    struct Case {
        const char* name;
        std::vector<ReadStep> steps;
        std::vector<int> poll_errors;
        bool ok;
        const char* line;
    } const cases[] = {
        {"a line", {{"2\r"}}, {}, true, "2\r\n"},
        {"EINTR and EAGAIN in between", {{"1"}, {"", EINTR}, {"", EAGAIN}, {"2\r"}}, {}, true, "12\r\n"},
        {"an interrupted poll", {{"3\r"}}, {EINTR, EINTR}, true, "3\r\n"},
        {"end of input", {{"1"}, {""}}, {}, false, ""},
        {"EIO (hung up)", {{"1"}, {"", EIO}}, {}, false, ""},
        {"a failing poll", {{"1\r"}}, {EBADF}, false, ""},
    };
    ASSERT_TRUE(console::open());
    for (const Case& c : cases) {
        fake.reads.assign(c.steps.begin(), c.steps.end());
        fake.poll_errors.assign(c.poll_errors.begin(), c.poll_errors.end());
        std::array<char, console::kLineBufferSize> line{};
        std::size_t length = 0;
        EXPECT_EQ(console::read_line(line, length), c.ok) << c.name;
        EXPECT_EQ(std::string(line.data(), length), c.line) << c.name;
    }
    fake.reads.assign({{"", EIO}});
    console::wait_key();  // the terminal is gone: the wait ends
    EXPECT_TRUE(fake.reads.empty());
}

// Going on after a stop (SIGCONT) while the question waits: the row is
// drawn again with the question and what was typed, and reading goes on.
TEST_F(FailurePaths, GoingOnAfterAStopDrawsTheQuestionAgain) {
    ASSERT_TRUE(console::open());
    ASSERT_TRUE(console::line_end());  // a line of its own, whatever the tests before left
    ASSERT_TRUE(console::write("Answer:"));
    fake.written.clear();
    fake.reads.assign({{"1"}, {"2\r"}});
    fake.poll_signals.assign({SIGWINCH, SIGCONT});  // before the first byte
    std::array<char, console::kLineBufferSize> line{};
    std::size_t length = 0;
    EXPECT_TRUE(console::read_line(line, length));
    EXPECT_EQ(std::string(line.data(), length), "12\r\n");
    EXPECT_EQ(fake.written[kTerminalFd], "\r\x1b[KAnswer:12\r\n");
    // Outside a read, going on draws nothing.
    fake.written.clear();
    (void)raise(SIGCONT);
    // cppcheck-suppress unreachableCode
    fake.reads.assign({{"3\r"}});
    EXPECT_TRUE(console::read_line(line, length));
    EXPECT_EQ(fake.written[kTerminalFd], "3\r\n");
}

// The status the stand-in exit was called with while `run` ran; -1 if none.
template <class Run> int exit_status_of(Run run) {
    try {
        run();
    } catch (const Exited& e) {
        return e.status;
    }
    return -1;
}

int end_status(std::uint16_t code, std::uintptr_t address) {
    return exit_status_of([&] { pick::EndRun(code, address); });
}

std::string message_for(std::uint16_t code, std::uintptr_t address) {
    char text[pick::kRuntimeMessageMax];
    return {text, pick::runtime_error_message(code, pick::split_location(address), text)};
}

// The line a program adds on the standard error when the standard output
// refused `error`; this binary names itself.
std::string lost_output(const char* error) {
    return std::string(program_invocation_short_name) + ": standard output: " + error + "\n";
}

// EndRun's message through a stdout that fails as the table says: the
// message is whole unless stdout refuses it, and then the run says so and
// ends with status 1 instead of the code.
TEST_F(FailurePaths, EndRunWritesItsMessageWholeOrSaysWhyItCouldNot) {
    const auto address = reinterpret_cast<std::uintptr_t>(&end_status);
    const std::string message = message_for(205, address) + "\n";  // stdout is not a terminal here
    struct Case {
        const char* name;
        std::vector<WriteStep> steps;
        std::string written;
        int status;
        std::string err;
    } const cases[] = {
        {"at once", {}, message, 205, ""},
        {"EINTR", {{0, EINTR}}, message, 205, ""},
        {"short writes", {{3}, {10}, {0, EINTR}}, message, 205, ""},
        {"EIO", {{0, EIO}}, "", 1, lost_output("Input/output error")},
        {"EIO after a short write", {{14}, {0, EIO}}, message.substr(0, 14), 1, lost_output("Input/output error")},
        {"ENOSPC", {{0, ENOSPC}}, "", 1, lost_output("No space left on device")},
        {"nothing taken", {{0}}, "", 1, lost_output("Input/output error")},
    };
    for (const Case& c : cases) {
        fake = FakeSystem{};
        fake.writes.assign(c.steps.begin(), c.steps.end());
        EXPECT_EQ(end_status(205, address), c.status) << c.name;
        EXPECT_EQ(fake.written[STDOUT_FILENO], c.written) << c.name;
        EXPECT_EQ(fake.written[STDERR_FILENO], c.err) << c.name;
    }
    fake = FakeSystem{};
    EXPECT_EQ(end_status(0, 0), 0) << "a normal end";
    EXPECT_TRUE(fake.written.empty()) << "writes no message";
}

int hooks_run = 0;
void failing_hook() {
    ++hooks_run;
    pick::put("the terminal refuses this");
    pick::check_io();
}
void counting_hook() { ++hooks_run; }

TEST_F(FailurePaths, AFailedWriteInAnExitHookEndsTheRunWithTheWriteError) {
    ASSERT_TRUE(console::open());
    fake.writes.assign({{0, EIO}});
    hooks_run = 0;
    pick::ExitHookChain = [] {
        pick::ExitHookChain = counting_hook;
        failing_hook();
    };
    EXPECT_EQ(end_status(205, reinterpret_cast<std::uintptr_t>(&end_status)), 101);
    EXPECT_EQ(hooks_run, 2) << "each hook runs once";
    EXPECT_EQ(pick::runErrorCode, 101);
    EXPECT_EQ(fake.written[STDOUT_FILENO].substr(0, 18), "Runtime error 101 ");
}

// At the question, a terminal that can no longer be read or take the echo
// chooses nothing: the run ends as a failed console write ends it (101),
// whether the terminal hung up or not, and no format is measured.
TEST_F(FailurePaths, AFailedReadOrEchoAtTheQuestionEndsTheRun) {
    struct Case {
        const char* name;
        std::vector<ReadStep> reads;
        std::vector<int> poll_errors;
        std::vector<WriteStep> writes;  // the question, then the echoes
    } const cases[] = {
        {"a hang-up (EIO)", {{"", EIO}}, {}, {}},
        {"end of input", {{"2"}, {""}}, {}, {}},
        {"a read failing with EBADF", {{"2"}, {"", EBADF}}, {}, {}},
        {"a failing poll", {{"2\r"}}, {ENOMEM}, {}},
        {"the echo of a key refused", {{"2\r"}}, {}, {{kAll}, {0, EIO}}},
        {"the echo of Enter refused", {{"2\r"}}, {}, {{kAll}, {kAll}, {0, EIO}}},
    };
    for (const Case& c : cases) {
        fake = FakeSystem{};
        ASSERT_TRUE(console::open());
        ASSERT_TRUE(console::line_end());  // the question at the start of a row: one write
        fake.reads.assign(c.reads.begin(), c.reads.end());
        fake.poll_errors.assign(c.poll_errors.begin(), c.poll_errors.end());
        fake.writes.assign(c.writes.begin(), c.writes.end());
        pick::chosenKind = core::FloatKind::Double;
        EXPECT_EQ(exit_status_of(pick::ChooseType), 101) << c.name;
        EXPECT_EQ(pick::chosenKind, core::FloatKind::Double) << c.name << ": nothing chosen";
        EXPECT_EQ(fake.written[STDOUT_FILENO].substr(0, 18), "Runtime error 101 ") << c.name;
        pick::ioResult = 0;
    }
}

// Every console call of the question, failing in turn, ends the run with 101.
TEST_F(FailurePaths, EachConsoleCallOfTheQuestionThatFailsEndsTheRun) {
    const auto ask = [] {
        fake.reads.assign({{"2\r"}});
        return exit_status_of([] {
            pick::ChooseType();
            pick::check_io();
        });
    };
    ASSERT_TRUE(console::open());
    ASSERT_TRUE(console::line_end());
    fake.console_calls = 0;
    ASSERT_EQ(ask(), -1) << "with nothing failing the question is answered";
    const int calls = fake.console_calls;
    ASSERT_GT(calls, 4) << "writes, polls and reads";
    for (int k = 0; k < calls; ++k) {
        fake = FakeSystem{};
        ASSERT_TRUE(console::open());
        ASSERT_TRUE(console::line_end());
        fake.console_calls = 0;
        fake.fail_at = k;
        EXPECT_EQ(ask(), 101) << "console call " << k << " of " << calls << " failed";
        pick::ioResult = 0;
    }
}

TEST_F(FailurePaths, TheFaultReportIsWrittenWholeThroughAFailingStderr) {
    const std::string report = "Floating point error: Overflow.\nAbnormal program termination\n";
    // A report that could not be written leaves the run without its result:
    // the status says so.
    struct Case {
        const char* name;
        std::vector<WriteStep> steps;
        std::string written;
        int status;
    } const cases[] = {
        {"at once", {}, report, 3},
        {"EINTR", {{0, EINTR}, {kAll}, {0, EINTR}}, report, 3},
        {"short writes", {{5}, {7}, {kAll}, {3}}, report, 3},
        {"EIO on the first line", {{0, EIO}}, report.substr(report.find('\n') + 1), 1},
        {"EIO throughout", {{0, EIO}, {0, EIO}}, "", 1},
    };
    for (const Case& c : cases) {
        fake = FakeSystem{};
        fake.writes.assign(c.steps.begin(), c.steps.end());
        const int status =
            exit_status_of([] { sweep::report_float_fault(core::fault_bit(core::FaultKind::Overflow), 0); });
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(fake.written[STDERR_FILENO], c.written) << c.name;
    }
}

}  // namespace
