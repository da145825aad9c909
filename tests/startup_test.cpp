// Start-up does not depend on the order in which translation units are
// initialised, and what it installs outlives every static object.
#include <gtest/gtest.h>

#include "tests/harness.h"

namespace {

TEST(StartUp, TheConsoleWorksBeforeItsOwnInitialisersAndOutlivesTheLastFlush) {
    harness::Pty pty({harness::kStartupProbe});
    EXPECT_EQ(pty.wait_exit(), 0);
    // The terminal adds its own CR before the LF of the line end.
    EXPECT_EQ(pty.output(), "written from start-up\r\r\nflushed at exit");
}

}  // namespace
