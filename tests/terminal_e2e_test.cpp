// limpick on terminals as they really are: keys in other encodings and over
// a slow link, job control under a wrapper, stray signals, narrow and
// resized terminals, the 80-column screen's own wrap.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "console/title.h"
#include "tests/harness.h"
#include "tests/tmux.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kQuestion(harness::kQuestion);
const std::string kPrompt(harness::kPrompt);
const std::string kDoubleX0 = "Double: X0=   2 power  -1075 | Prev. Value=  4.94065645841247E-0324";
const char* const kProbed[] = {"Single: X0=", "Double: X0=", "Extended: X0="};

bool has_row(const std::vector<std::string>& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
}

// On a failure: the processes on the pane's terminal, stopped or waiting where.
std::string processes(const tmux::Session& shell) {
    return harness::run({"/bin/ps", "-t", shell.pane_tty(), "-o", "pid,ppid,pgid,tpgid,stat,wchan:24,comm"}).out;
}

// The screen holds these rows at the top and nothing else.
bool only_rows(const std::vector<std::string>& rows, const std::vector<std::string>& top) {
    if (rows.size() < top.size() || !std::equal(top.begin(), top.end(), rows.begin())) return false;
    return std::all_of(rows.begin() + static_cast<std::ptrdiff_t>(top.size()), rows.end(),
                       [](const std::string& row) { return row.empty(); });
}

// After the program, what the terminal still holds for the shell, as hex
// bytes between "left:" and ":end".
const std::string kShowWhatIsLeft =
    "; s=$?; stty -icanon min 0 time 0; printf 'left:'; od -An -tx1 | tr -d ' \\n'; printf ':end\\n'; (exit $s)";

TEST(TerminalKeys, LinuxConsoleFunctionKeysAtTheQuestionAndAtTheKeyWait) {
    SKIP_WITHOUT_TMUX();
    for (char final = 'A'; final <= 'E'; ++final) {
        const std::string fkey = std::string("\x1b[[") + final;  // F1 to F5
        const int answer = 1 + (final - 'A') % 3;
        tmux::Session session(std::string(harness::kLimpick) + kShowWhatIsLeft);
        ASSERT_TRUE(session.wait_question()) << session.screen();
        session.bytes(fkey);
        session.type(std::to_string(answer));
        session.key("Enter");
        ASSERT_TRUE(session.wait_screen(kPrompt)) << session.screen();
        const std::vector<std::string> rows = session.rows();
        EXPECT_TRUE(has_row(rows, kQuestion + std::to_string(answer))) << final << "\n" << session.screen();
        EXPECT_NE(session.screen().find(kProbed[answer - 1]), std::string::npos) << final;
        session.bytes(fkey);  // the key wait
        ASSERT_TRUE(session.wait_exit()) << final << "\n" << session.screen();
        EXPECT_EQ(session.status(), 205) << final;
        ASSERT_TRUE(session.wait_screen(":end")) << session.screen();
        EXPECT_NE(session.screen().find("left::end"), std::string::npos) << final << "\n" << session.screen();
    }
}

// Writes each byte after `gap_ms`; the longest gap there really was.
long type_slowly(const harness::Pty& pty, std::string_view bytes, int gap_ms) {
    long longest = 0;
    auto last = Clock::now();
    for (char byte : bytes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        const auto now = Clock::now();
        longest = std::max(
            longest, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count()));
        last = now;
        pty.type(std::string(1, byte));
    }
    return longest;
}

TEST(TerminalKeys, ASlowLinksSequenceIsOneKeyAndALoneEscapeClearsWithinAThirdOfASecond) {
    harness::TempDir dir;
    harness::Pty pty({harness::kLimpick}, 80, 25, {harness::Redirect::File, dir.path("out")});
    ASSERT_TRUE(pty.wait_question());
    // The Linux console's F1 and Shift-F1 of an older terminal, 150 ms
    // between their bytes, then x: only the x is echoed. A gap that grew
    // far beyond 150 ms on a busy machine proves nothing; try again then.
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
        const std::size_t from = pty.output().size();
        const long longest = type_slowly(pty, "\x1b[[A\x1bO2P", 150);
        pty.type("z");
        ASSERT_TRUE(pty.wait_for("z", 5000, from));
        shown = pty.wait_for(pty.output().substr(0, from) + "z", 500);
        if (!shown && longest < 190)
            FAIL() << "echoed " << pty.output().substr(from) << " with gaps of at most " << longest << " ms";
        const std::size_t cleared_from = pty.output().size();
        pty.type("\x01");  // clear the line for the next try
        ASSERT_TRUE(pty.wait_for("\x1b[67G \x1b[67G", 5000, cleared_from));
    }
    EXPECT_TRUE(shown);
    // A lone Escape: the program waits for more, then clears. On a busy
    // machine the clear may come late; it must be in time once of three.
    long fastest = 100000;
    for (int attempt = 0; attempt < 3 && fastest >= 300; ++attempt) {
        const std::size_t from = pty.output().size();
        pty.type("9");
        ASSERT_TRUE(pty.wait_for("9", 5000, from));
        const auto typed = Clock::now();
        pty.type("\x1b");
        ASSERT_TRUE(pty.wait_for("9\x1b[67G \x1b[67G", 5000, from));
        const long took =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - typed).count());
        EXPECT_GE(took, 150) << "the Escape was not waited on";
        fastest = std::min(fastest, took);
    }
    EXPECT_LT(fastest, 300);
    pty.type("2\r");
    ASSERT_TRUE(pty.wait_for(kPrompt));
    EXPECT_NE(pty.output().find(kDoubleX0), std::string::npos);
    pty.type("q");
    EXPECT_EQ(pty.wait_exit(), 205);
}

TEST(TerminalJobControl, CtrlZAndFgUnderAWrapperNeverLeaveItStoppedAndRedrawTheRow) {
    SKIP_WITHOUT_TMUX();
    tmux::Session shell("", 80, 25, true);
    const harness::TempDir dir;
    const std::string before = dir.path("stty-before");
    const std::string stopped = dir.path("stty-stopped");
    const std::string after = dir.path("stty-after");
    const std::string job = std::string("sh -c '") + harness::kLimpick + "; echo status $?'";
    shell.type("stty -g > " + before + "; " + job + "\r");
    ASSERT_TRUE(shell.wait_question()) << shell.screen();
    shell.type("3");
    ASSERT_TRUE(shell.wait_screen(kQuestion + "3")) << shell.screen();
    for (int attempt = 0; attempt < 20; ++attempt) {
        shell.key("C-z");
        ASSERT_TRUE(shell.wait_rows([](const auto& rows) {
            return std::any_of(rows.begin(), rows.end(),
                               [](const std::string& r) { return r.find("Stopped") != std::string::npos; });
        })) << "try "
            << attempt << "\n"
            << shell.screen() << processes(shell);
        shell.type(std::string(attempt == 0 ? "stty -g > " + stopped + "; " : "") + "clear; fg\r");
        // fg names the job; the row under it is the question again, with
        // what was typed, and nothing else is on the cleared screen.
        ASSERT_TRUE(shell.wait_rows([&](const auto& rows) {
            return only_rows(rows, {job, kQuestion + "3"});
        })) << "try "
            << attempt << "\n"
            << shell.screen() << processes(shell);
    }
    // What is shown is what is read: the 3 is there to delete.
    shell.key("BSpace");
    shell.type("2");
    shell.key("Enter");
    ASSERT_TRUE(shell.wait_screen(kPrompt)) << shell.screen();
    EXPECT_NE(shell.screen().find(kDoubleX0), std::string::npos) << shell.screen();
    // At the key wait: the prompt comes back.
    shell.key("C-z");
    ASSERT_TRUE(shell.wait_screen("Stopped")) << shell.screen();
    shell.type("clear; fg\r");
    ASSERT_TRUE(shell.wait_rows([&](const auto& rows) { return only_rows(rows, {job, kPrompt}); })) << shell.screen();
    ASSERT_TRUE(shell.wait_key_mode());
    shell.type("x");
    ASSERT_TRUE(shell.wait_screen("status 205")) << shell.screen();
    shell.type("stty -g > " + after + "; echo done\r");
    ASSERT_TRUE(shell.wait_screen("\ndone")) << shell.screen();
    EXPECT_EQ(harness::read_file(stopped), harness::read_file(before)) << "stopped: the settings as found";
    EXPECT_EQ(harness::read_file(after), harness::read_file(before));
    EXPECT_NE(harness::read_file(before), "");
}

TEST(TerminalSignals, EverySignalThatEndsTheProcessPutsTheSettingsBackFirst) {
    struct Case {
        int signal;
        bool at_key_wait;
    } const cases[] = {
        {SIGUSR1, false},   {SIGUSR2, false}, {SIGALRM, false},      {SIGVTALRM, false}, {SIGPROF, false},
        {SIGXCPU, false},   {SIGXFSZ, false}, {SIGIO, false},        {SIGPWR, false},    {SIGSYS, false},
        {SIGSTKFLT, false}, {SIGSEGV, false}, {SIGBUS, false},       {SIGILL, false},    {SIGTRAP, false},
        {SIGABRT, false},   {SIGFPE, false},  {SIGRTMIN + 1, false}, {SIGUSR1, true},    {SIGFPE, true},
        {SIGABRT, true},
    };
    harness::TempDir dir;
    for (const Case& c : cases) {
        harness::Pty pty({harness::kLimpick}, 80, 25, {harness::Redirect::File, dir.path("out")});
        ASSERT_TRUE(pty.wait_for(kQuestion)) << c.signal;
        if (c.at_key_wait) {
            pty.type("1\r");
            ASSERT_TRUE(pty.wait_for(kPrompt)) << c.signal;
        }
        ASSERT_TRUE(pty.wait_settings_changed()) << c.signal;
        kill(pty.child(), c.signal);
        EXPECT_EQ(pty.wait_exit(), 128 + c.signal) << c.signal;
        EXPECT_TRUE(harness::same_settings(pty.settings(), pty.initial_settings())) << c.signal;
    }
}

// Under a plain sh, which leaves the terminal as the program left it (an
// interactive shell would put its own settings back after a death by signal).
TEST(TerminalSignals, KillFpeAtTheQuestionEndsWith136AndTheSettingsAsFound) {
    SKIP_WITHOUT_TMUX();
    const harness::TempDir dir;
    const std::string before = dir.path("stty-before");
    const std::string after = dir.path("stty-after");
    tmux::Session session("stty -g > " + before + "; " + harness::kLimpick + "; echo status $?; stty -g > " + after);
    ASSERT_TRUE(session.wait_question()) << session.screen();
    const std::vector<int> children = harness::children_of(session.pane_pid());
    ASSERT_EQ(children.size(), 1U);
    kill(children[0], SIGFPE);
    ASSERT_TRUE(session.wait_exit()) << session.screen();
    EXPECT_TRUE(session.wait_screen("status 136")) << session.screen();
    EXPECT_EQ(harness::read_file(after), harness::read_file(before));
    EXPECT_NE(harness::read_file(before), "");
}

TEST(TerminalSignals, SignalsIgnoredAtStartStayIgnored) {
    harness::TempDir dir;
    const std::string script = std::string("trap '' USR1 FPE ALRM; exec ") + harness::kLimpick;
    harness::Pty pty({"/bin/sh", "-c", script}, 80, 25, {harness::Redirect::File, dir.path("out")});
    ASSERT_TRUE(pty.wait_question());
    for (int signal : {SIGUSR1, SIGFPE, SIGALRM}) kill(pty.child(), signal);
    pty.type("2\r");
    ASSERT_TRUE(pty.wait_for(kPrompt)) << pty.output();
    pty.type("q");
    EXPECT_EQ(pty.wait_exit(), 205) << "the overflow fault still ends the run";
}

// The rows of 80-column text as a terminal of `columns` shows them.
std::vector<std::string> wrapped(const std::vector<std::string>& lines, std::size_t columns) {
    std::vector<std::string> rows;
    for (const std::string& line : lines) {
        if (line.empty()) rows.emplace_back();
        for (std::size_t at = 0; at < line.size(); at += columns) rows.push_back(line.substr(at, columns));
    }
    return rows;
}

TEST(TerminalWidth, BackspaceOnAFortyColumnPaneAndAfterAResize) {
    SKIP_WITHOUT_TMUX();
    struct Case {
        const char* name;
        int columns_at_start;
        const char* typed;
    } const cases[] = {
        {"a 40-column pane", 40, "1234567890123456789"},
        {"resized from 80 to 40 while typing", 80, "1234567890123456"},
        {"a wide character at column 80 goes to the next row", 40, "1234567890123\xe4\xb8\xad\xe4\xb8\xad"},
        {"a wide character at the pane's last column goes to its next row", 40,
         "12345678901234123456789012345678901234567890123456789\xe4\xb8\xad"},
    };
    for (const Case& c : cases) {
        tmux::Session session(harness::kLimpick, c.columns_at_start);
        ASSERT_TRUE(session.wait_question()) << c.name << "\n" << session.screen();
        session.type(c.typed);
        const std::string last(c.typed + std::string(c.typed).size() - 3);
        ASSERT_TRUE(session.wait_screen(last)) << c.name << "\n" << session.screen();
        if (c.columns_at_start != 40) {
            ASSERT_TRUE(session.resize(40, 25));
        }
        std::size_t characters = 0;
        for (const char* p = c.typed; *p != '\0'; ++p) characters += (*p & 0xC0) != 0x80 ? 1 : 0;
        for (std::size_t i = 0; i < characters; ++i) session.key("BSpace");
        session.type("2");
        session.key("Enter");
        ASSERT_TRUE(session.wait_screen("\nand exit...")) << c.name << "\n" << session.screen();
        const std::vector<std::string> expected =
            wrapped({std::string(console::kTitle), std::string(80, '='), kQuestion + "2", "", kDoubleX0}, 40);
        const std::vector<std::string> rows = session.rows();
        ASSERT_GE(rows.size(), expected.size()) << c.name << "\n" << session.screen();
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rows[i], expected[i]) << c.name << " row " << i;
        session.key("Enter");
        ASSERT_TRUE(session.wait_exit()) << session.screen();
        EXPECT_EQ(session.status(), 205);
    }
}

TEST(TerminalWidth, AnAnswerEndingAtColumn80LeavesAnEmptyRow) {
    SKIP_WITHOUT_TMUX();
    tmux::Session session(harness::kLimpick);
    ASSERT_TRUE(session.wait_question()) << session.screen();
    const std::string answer = "00000000000002";
    ASSERT_EQ(kQuestion.size() + answer.size(), 80U);
    session.type(answer);
    ASSERT_TRUE(session.wait_screen(kQuestion + answer)) << session.screen();
    // As soon as the 80th column is written the cursor is on the next row.
    EXPECT_EQ(session.cursor(), "0,3");
    session.key("Enter");
    ASSERT_TRUE(session.wait_screen(kPrompt)) << session.screen();
    const std::vector<std::string> rows = session.rows();
    ASSERT_GE(rows.size(), 6U) << session.screen();
    EXPECT_EQ(rows[2], kQuestion + answer);
    EXPECT_EQ(rows[3], "") << "the row the cursor wrapped to";
    EXPECT_EQ(rows[4], "");
    EXPECT_EQ(rows[5], kDoubleX0);
    session.key("Enter");
    ASSERT_TRUE(session.wait_exit());
    EXPECT_EQ(session.status(), 205);
}

}  // namespace

namespace {

// bash's `kill %1` on a stopped job sends SIGTERM and then SIGCONT: the job
// goes on in the background only to end by the SIGTERM.
TEST(TerminalJobControl, KillOnAStoppedJobEndsIt) {
    SKIP_WITHOUT_TMUX();
    tmux::Session shell("", 80, 25, true);
    const harness::TempDir dir;
    const std::string before = dir.path("stty-before");
    const std::string after = dir.path("stty-after");
    shell.type("stty -g > " + before + "; " + harness::kLimpick + "\r");
    ASSERT_TRUE(shell.wait_question()) << shell.screen();
    shell.key("C-z");
    ASSERT_TRUE(shell.wait_screen("Stopped")) << shell.screen();
    shell.type("clear; kill %1; while kill -0 %1 2>/dev/null; do sleep 0.01; done; jobs; stty -g > " + after +
               "; echo done\r");
    ASSERT_TRUE(shell.wait_screen("\ndone")) << shell.screen() << processes(shell);
    EXPECT_NE(shell.screen().find("Terminated"), std::string::npos) << shell.screen();
    EXPECT_EQ(shell.screen().find("Stopped"), std::string::npos) << shell.screen();
    EXPECT_EQ(harness::read_file(after), harness::read_file(before));
}

// SIGWINCH goes to the foreground group only: a resize made while the
// program was stopped is read on fg, so that erasing follows the new width.
TEST(TerminalJobControl, AResizeWhileStoppedIsSeenOnFg) {
    SKIP_WITHOUT_TMUX();
    tmux::Session shell("", 80, 25, true);
    const std::string job = harness::kLimpick;
    shell.type(job + "\r");
    ASSERT_TRUE(shell.wait_question()) << shell.screen();
    const std::string typed = "1234567890123";
    shell.type(typed);
    ASSERT_TRUE(shell.wait_screen(kQuestion + typed)) << shell.screen();
    shell.key("C-z");
    ASSERT_TRUE(shell.wait_screen("Stopped")) << shell.screen();
    ASSERT_TRUE(shell.resize(40, 25));
    shell.type("clear; fg\r");
    ASSERT_TRUE(shell.wait_rows([&](const auto& rows) {
        return only_rows(rows, wrapped({job, kQuestion + typed}, 40));
    })) << shell.screen()
        << processes(shell);
    for (std::size_t i = 0; i < typed.size(); ++i) shell.key("BSpace");
    shell.type("2");
    EXPECT_TRUE(shell.wait_rows([&](const auto& rows) {
        return only_rows(rows, wrapped({job, kQuestion + "2"}, 40));
    })) << shell.screen();
    shell.key("Enter");
    ASSERT_TRUE(shell.wait_screen("and exit...")) << shell.screen();
    EXPECT_NE(shell.screen().find("Double: X0="), std::string::npos) << shell.screen();
    shell.type("q");
}

}  // namespace
