// What a signal does never depends on the order in which the console and the
// fault delivery are opened, installed and closed, nor on key mode.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

struct Order {
    std::vector<std::string> steps;
    int status;
    const char* output;  // what the terminal shows, after "keys" where key mode came
};

void run_orders(const std::vector<Order>& orders) {
    for (const Order& o : orders) {
        std::vector<std::string> argv = {harness::kSignalProbe};
        argv.insert(argv.end(), o.steps.begin(), o.steps.end());
        std::string name;
        for (const std::string& step : o.steps) name += step + " ";
        harness::Pty pty(argv);
        EXPECT_EQ(pty.wait_exit(), o.status) << name;
        EXPECT_EQ(pty.output(), o.output) << name;
        EXPECT_TRUE(harness::same_settings(pty.settings(), pty.initial_settings())) << name;
    }
}

TEST(SignalOrder, AnX87FaultReachesTheHookWhateverTheConsoleDid) {
    run_orders({
        {{"install", "x87"}, 42, "hook\r\n"},
        {{"open", "install", "x87"}, 42, "hook\r\n"},
        {{"install", "open", "x87"}, 42, "hook\r\n"},
        {{"install", "open", "close", "open", "x87"}, 42, "hook\r\n"},
        {{"open", "install", "close", "open", "x87"}, 42, "hook\r\n"},
        {{"open", "close", "install", "open", "x87"}, 42, "hook\r\n"},
    });
}

TEST(SignalOrder, ASigfpeThatIsNotAnX87FaultEndsTheProcessBySigfpe) {
    constexpr int kBySigfpe = 128 + SIGFPE;
    run_orders({
        {{"fpe"}, kBySigfpe, ""},
        {{"open", "install", "fpe"}, kBySigfpe, ""},
        {{"install", "open", "keymode", "fpe"}, kBySigfpe, "keys\r\n"},
        {{"open", "install", "keymode", "leave", "fpe"}, kBySigfpe, "keys\r\n"},
        {{"open", "keymode", "close", "install", "fpe"}, kBySigfpe, "keys\r\n"},
        {{"install", "open", "close", "open", "keymode", "fpe"}, kBySigfpe, "keys\r\n"},
    });
}

#ifndef __SANITIZE_ADDRESS__
// The handler runs on a stack of its own: with the program's stack used up
// it still puts the terminal back.
TEST(SignalOrder, AStackOverflowInKeyModePutsTheTerminalBackAndEndsBySigsegv) {
    run_orders({
        {{"open", "keymode", "overflow"}, 128 + SIGSEGV, "keys\r\n"},
        {{"install", "open", "close", "open", "keymode", "overflow"}, 128 + SIGSEGV, "keys\r\n"},
    });
}
#endif

}  // namespace
