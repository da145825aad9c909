// The location in limpick's run-time error message resolves, as the README
// says, with addr2line to the round of the search that overflowed.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/harness.h"

namespace {

TEST(Location, TheMessageNamesTheFaultingRoundOfTheSearch) {
    const harness::TempDir dir;
    const std::string out_file = dir.path("out.txt");
    for (const char* program : {harness::kLimpick, harness::kLimpickO0}) {
        harness::Pty pty({program}, 80, 25, {harness::Redirect::File, out_file});
        ASSERT_TRUE(pty.wait_for("Extended=3):")) << pty.output();
        ASSERT_TRUE(pty.wait_settings_changed());
        pty.type("2\r");
        ASSERT_TRUE(pty.wait_for("Press any key to view the error message and exit...\r\r\n")) << pty.output();
        pty.type("x");
        ASSERT_EQ(pty.wait_exit(), 205);
        const std::string message = harness::read_file(out_file);
        std::smatch at;
        ASSERT_TRUE(
            std::regex_match(message, at, std::regex("Runtime error 205 at ([0-9A-F]{4}):000([0-9A-F])\\.\r\n")))
            << message;
        // Segment times 16 plus offset: the segment's digits, then the offset's.
        const std::string address = "0x" + at[1].str() + at[2].str();
        const harness::Result resolved = harness::run({"/usr/bin/addr2line", "-e", program, address});
        EXPECT_NE(resolved.out.find("core/x87_rounds.h:"), std::string::npos) << address << ": " << resolved.out;
    }
}

}  // namespace
