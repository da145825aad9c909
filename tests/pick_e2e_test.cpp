// limpick as its users meet it: on a terminal, typing, with stdout
// redirected, interrupted, stopped and hung up.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

#include "console/title.h"
#include "tests/harness.h"
#include "tests/tmux.h"

namespace {

const std::string kQuestion(harness::kQuestion);
const std::string kPrompt(harness::kPrompt);
// To a file: the message ends in a plain LF.
const std::regex kMessage("Runtime error 205 at [0-9A-F]{4}:000[0-9A-F]\\.\n");

struct AnswerRun {
    const char* answer;
    std::vector<std::string> lines;
};

const AnswerRun kRuns[] = {
    {"1",
     {"Single: X0=   2 power   -150 | Prev. Value=  1.40129846432482E-0045",
      "Single: Xeps= 2 power    -23 =  1.19209289550781E-0007",
      "Single: Xinf= 2 power    128 =   1.70141183460469E+0038"}},
    {"2",
     {"Double: X0=   2 power  -1075 | Prev. Value=  4.94065645841247E-0324",
      "Double: Xeps= 2 power    -52 =  2.22044604925031E-0016",
      "Double: Xinf= 2 power   1024 =   8.98846567431158E+0307"}},
    {"3",
     {"Extended: X0=   2 power -16446 | Prev. Value=  3.64519953188247E-4951",
      "Extended: Xeps= 2 power    -63 =  1.08420217248550E-0019",
      "Extended: Xinf= 2 power  16384 =   5.94865747678616E+4931"}},
};

class Pick : public ::testing::TestWithParam<const char*> {
protected:
    harness::TempDir dir;
    std::string out_file = dir.path("pick-out.txt");
    harness::Redirect out{harness::Redirect::File, out_file};
};

TEST_P(Pick, EachAnswerProbesItsFormatAndTheKeyReleasesTheMessage) {
    for (const AnswerRun& run : kRuns) {
        harness::Pty pty({GetParam()}, 80, 25, out);
        ASSERT_TRUE(pty.wait_question()) << pty.output();  // typed earlier, the terminal itself would echo the keys
        pty.type(std::string(run.answer) + "\r");
        ASSERT_TRUE(pty.wait_for(kPrompt + "\r\r\n")) << pty.output();
        std::string expected = "\x1b[H\x1b[2J" + std::string(console::kTitle) + "\r\n" + std::string(80, '=') + "\r\n" +
                               kQuestion + run.answer + "\r\n\r\x1b[M\r\n";
        for (const std::string& line : run.lines) expected += line + "\r\n";
        expected += "\r\n" + kPrompt + "\r\n";
        EXPECT_EQ(pty.output(), harness::on_terminal(expected));
        EXPECT_EQ(harness::read_file(out_file), "") << "the message waits for the key";
        pty.type("x");
        EXPECT_EQ(pty.wait_exit(), 205);
        EXPECT_TRUE(std::regex_match(harness::read_file(out_file), kMessage)) << harness::read_file(out_file);
        EXPECT_TRUE(harness::same_settings(pty.settings(), pty.initial_settings()));
    }
}

// Types each answer line and says how often the question was asked and
// which format was probed.
struct Dialogue {
    std::vector<std::string> keys;
    int questions;
    const char* probed;
};

// The number rules are the reader's own, tabled in its unit test; here, the
// few dialogues that show the terminal's path to it and the editing keys.
TEST_P(Pick, TheNumberRulesAndTheEditingKeysOnTheTerminal) {
    const Dialogue dialogues[] = {
        {{"abc\r"}, 1, "Single: X0="},
        {{"0\r", "4\r", "-1\r", "2\r"}, 4, "Double: X0="},
        {{"\r", "  \r", " +3 \r"}, 1, "Extended: X0="},
        {{"5\x7f"
          "2\r"},
         1,
         "Double: X0="},
        {{"7\x13"
          "3\r"},
         1,
         "Extended: X0="},
        {{"\x1b[A\x1b[15~3\r"}, 1, "Extended: X0="},
        {{"9", "\x1b", "2\r"}, 1, "Double: X0="},  // a lone Escape clears the 9
        {{"0\r",
          "\x04\x7f"
          "3\r"},
         2,
         "Extended: X0="},  // Ctrl-D brings back the 0
    };
    for (const Dialogue& d : dialogues) {
        harness::Pty pty({GetParam()}, 80, 25, out);
        ASSERT_TRUE(pty.wait_for(kQuestion)) << pty.output();
        int asked = 1;
        for (const std::string& keys : d.keys) {
            // In line mode the terminal would take Ctrl-S for flow control.
            ASSERT_TRUE(pty.wait_settings_changed()) << d.keys[0];
            pty.type(keys);
            if (keys == "\x1b") {
                ASSERT_TRUE(pty.wait_for("\x1b[67G \x1b[67G"));  // the clear shows before typing on
            }
        }
        ASSERT_TRUE(pty.wait_for(kPrompt)) << d.keys[0] << pty.output();
        for (std::size_t at = pty.output().find(kQuestion);
             (at = pty.output().find(kQuestion, at + 1)) != std::string::npos;)
            ++asked;
        EXPECT_EQ(asked, d.questions) << d.keys[0];
        EXPECT_NE(pty.output().find(d.probed), std::string::npos) << d.keys[0];
        pty.type(" ");
        EXPECT_EQ(pty.wait_exit(), 205) << d.keys[0];
    }
}

TEST_P(Pick, EveryWayOutLeavesTheTerminalAsFound) {
    struct WayOut {
        const char* name;
        bool at_key_wait;
        int signal;  // 0: a key
        const char* key;
        int status;
    } const ways[] = {
        {"normal end", true, 0, "q", 205},
        {"Ctrl-C at the question", false, 0, "\x03", 128 + SIGINT},
        {"Ctrl-C at the key wait", true, 0, "\x03", 128 + SIGINT},
        {"Ctrl-\\ at the question", false, 0, "\x1c", 128 + SIGQUIT},
        {"SIGTERM at the question", false, SIGTERM, "", 128 + SIGTERM},
        {"SIGHUP at the question", false, SIGHUP, "", 128 + SIGHUP},
        {"SIGTERM at the key wait", true, SIGTERM, "", 128 + SIGTERM},
    };
    for (const WayOut& w : ways) {
        harness::Pty pty({GetParam()}, 80, 25, out);
        ASSERT_TRUE(pty.wait_for(kQuestion)) << w.name;
        if (w.at_key_wait) {
            pty.type("1\r");
            ASSERT_TRUE(pty.wait_for(kPrompt)) << w.name;
        }
        EXPECT_TRUE(pty.wait_settings_changed()) << w.name << ": key mode while reading";
        if (w.signal != 0) kill(pty.child(), w.signal);
        pty.type(w.key);
        EXPECT_EQ(pty.wait_exit(), w.status) << w.name;
        EXPECT_TRUE(harness::same_settings(pty.settings(), pty.initial_settings())) << w.name;
    }
}

TEST_P(Pick, AHungUpTerminalEndsTheRunWithoutWaiting) {
    // With SIGHUP ignored (as under nohup) the program sees the terminal go:
    // at the question the read fails, no format is chosen and the run ends
    // as a failed console write ends it: run-time error 101.
    const std::string script = std::string("trap '' HUP; exec ") + GetParam();
    {
        harness::Pty pty({"/bin/sh", "-c", script}, 80, 25, out);
        ASSERT_TRUE(pty.wait_for(kQuestion));
        pty.hang_up();
        EXPECT_EQ(pty.wait_exit(), 101);
        EXPECT_TRUE(std::regex_match(harness::read_file(out_file),
                                     std::regex("Runtime error 101 at [0-9A-F]{4}:000[0-9A-F]\\.\n")))
            << harness::read_file(out_file);
    }
    {
        // At the key wait: the wait returns at once.
        harness::Pty pty({"/bin/sh", "-c", script}, 80, 25, out);
        ASSERT_TRUE(pty.wait_for(kQuestion));
        pty.type("2\r");
        // The prompt's line end too: a hang-up before it is written rightly
        // ends the run with the write error instead.
        ASSERT_TRUE(pty.wait_for(kPrompt + "\r\r\n"));
        pty.hang_up();
        EXPECT_EQ(pty.wait_exit(), 205);
        EXPECT_TRUE(std::regex_match(harness::read_file(out_file), kMessage));
    }
}

TEST_P(Pick, AFastTypistsSecondAnswerIsEchoedOnce) {
    harness::Pty pty({GetParam()}, 80, 25, out);
    ASSERT_TRUE(pty.wait_question());
    pty.type("0\r2\rq");  // both answers and the key at once
    EXPECT_EQ(pty.wait_exit(), 205);
    const std::string dialogue =
        kQuestion + "0" + "\r\n" + "\r\x1b[M" + kQuestion + "2" + "\r\n" + "\r\x1b[M" + "\r\n" + kRuns[1].lines[0];
    EXPECT_NE(pty.output().find(harness::on_terminal(dialogue)), std::string::npos) << pty.output();
}

TEST_P(Pick, KeysTypedAheadAreKept) {
    harness::Pty pty({GetParam()}, 80, 25, out);
    pty.type("3\rq");  // before the program has written anything
    ASSERT_TRUE(pty.wait_for("Extended: Xinf=")) << pty.output();
    EXPECT_EQ(pty.wait_exit(), 205);
}

TEST_P(Pick, WithoutATerminalItSaysSoAndStops) {
    const harness::Result r = harness::run({GetParam()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "limpick: no controlling terminal; it needs one for its dialogue\n");
    EXPECT_EQ(r.out, "");
}

// With no descriptor left for the terminal, the program names the error.
TEST_P(Pick, ATerminalThatCannotBeOpenedIsNamedWithItsError) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's own runtime needs descriptors of its own";
#endif
    const std::string program = GetParam();
    harness::Pty pty({"/bin/sh", "-c", "ulimit -n 3; exec \"$0\"", program});
    EXPECT_EQ(pty.wait_exit(), 1);
    EXPECT_EQ(pty.output(), program.substr(program.rfind('/') + 1) + ": /dev/tty: Too many open files\r\n");
}

INSTANTIATE_TEST_SUITE_P(Builds, Pick, ::testing::Values(harness::kLimpick, harness::kLimpickO0));

TEST(PickScreen, TheDialogueAsTheUserSeesIt) {
    SKIP_WITHOUT_TMUX();
    for (int columns : {80, 132}) {
        tmux::Session session(harness::kLimpick, columns);
        ASSERT_TRUE(session.wait_question()) << session.screen();
        session.type("0");
        session.key("Enter");
        ASSERT_TRUE(session.wait_screen("Extended=3):0\n Choose")) << session.screen();
        ASSERT_TRUE(session.wait_key_mode());
        // A long answer wraps at column 80; Backspace comes back over the wrap.
        const std::string answer = "12345678901234567";
        session.type(answer);
        ASSERT_TRUE(session.wait_screen("\n" + answer.substr(80 - kQuestion.size()) + "\n")) << session.screen();
        for (std::size_t i = 0; i < answer.size(); ++i) session.key("BSpace");
        session.type("2");
        session.key("Enter");
        ASSERT_TRUE(session.wait_screen("Press any key")) << session.screen();
        const std::vector<std::string> rows = session.rows();
        ASSERT_GE(rows.size(), 10U) << session.screen();
        EXPECT_EQ(rows[0], console::kTitle);
        EXPECT_EQ(rows[1], std::string(80, '='));
        EXPECT_EQ(rows[2], kQuestion + "0");
        EXPECT_EQ(rows[3], kQuestion + "2");
        EXPECT_EQ(rows[4], "");
        EXPECT_EQ(rows[5], kRuns[1].lines[0]);
        EXPECT_EQ(rows[6], kRuns[1].lines[1]);
        EXPECT_EQ(rows[7], kRuns[1].lines[2]);
        EXPECT_EQ(rows[8], "");
        EXPECT_EQ(rows[9], kPrompt);
        session.key("Enter");
        ASSERT_TRUE(session.wait_exit()) << session.screen();
        EXPECT_EQ(session.status(), 205);
        EXPECT_TRUE(session.wait_screen("Runtime error 205 at "));
    }
}

}  // namespace
