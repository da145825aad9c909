// limpick given a large paste at its question, on a pseudo-terminal: the
// keys typed after it are all seen. (How fast it reads the paste is
// measured by bench/paste_bench, not here.)
#include <gtest/gtest.h>

#include <string>

#include "tests/harness.h"

namespace {

const std::string kQuestion = " Choose the type of data (Default:Single=1, Double=2, Extended=3):";
const std::string kPrompt = "Press any key to view the error message and exit...";
const std::string kDoubleX0 = "Double: X0=   2 power  -1075 | Prev. Value=  4.94065645841247E-0324";

// Text as pasted: letters (so that the line, were it not cleared, would not
// be a number), UTF-8 characters, and other terminals' keys whose bytes fall
// across the reads of a paste (arrows, Ctrl-Right, F1, Alt-x, Alt-Up). No
// key of its own does anything to the line once it is full.
std::string pasted_text(std::size_t bytes) {
    const std::string piece =
        "Pasted text, caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \x1b[A\x1b[1;5C\x1bOP\x1bx\x1b\x1b[A and more. ";
    std::string text;
    text.reserve(bytes + piece.size());
    while (text.size() < bytes) text += piece;
    return text;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(Paste, NoKeyTypedAfterALargePasteIsLost) {
    harness::TempDir dir;
    harness::Pty pty({harness::kLimpick}, 80, 25, {harness::Redirect::File, dir.path("out")});
    ASSERT_TRUE(pty.wait_for(kQuestion));
    ASSERT_TRUE(pty.wait_settings_changed());  // in line mode the terminal would keep only a line's worth
    // A megabyte, then Ctrl-A to clear the line it filled, 2 and Enter.
    pty.type(pasted_text(1 << 20) + "\x01" + "2\r");
    // Generous: the paste takes a few seconds where it is read byte by byte.
    ASSERT_TRUE(pty.wait_for(kPrompt, 60000)) << pty.output().substr(0, 2000);
    const std::string& out = pty.output();
    EXPECT_EQ(count(out, kQuestion), 1U) << "the question was asked again";
    // The clearing took the line back to the question, and the 2 came after.
    EXPECT_NE(out.find(harness::on_terminal("\x1b[67G \x1b[67G2\r\n")), std::string::npos)
        << "the line was not cleared to the question";
    EXPECT_NE(out.find(kDoubleX0), std::string::npos) << "Double was not probed";
    pty.type("q");
    EXPECT_EQ(pty.wait_exit(), 205);
}

}  // namespace
