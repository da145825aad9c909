// The programs started with process state a parent left them
// (tests/exec_wrapper.cpp), and what they write when they end as they
// normally do.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "console/title.h"
#include "tests/harness.h"

namespace inherited {

inline constexpr const char* kExecWrapper = EXEC_WRAPPER_PATH;
inline constexpr const char* kLimreport = LIMREPORT_PATH;

// `program` through the wrapper, with its options.
inline std::vector<std::string> wrapped(const std::vector<std::string>& options, const char* program) {
    std::vector<std::string> argv = {kExecWrapper};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.emplace_back("--");
    argv.emplace_back(program);
    return argv;
}

inline const std::string kSweepOut = std::string(console::kTitle) + "\n" + std::string(80, '=') +
                                     "Float: X0=  2 power   -150 | Prev. Value= 1.401298e-45\n"
                                     "Float: Xeps=2 power    -23 = 1.192093e-07\n";
inline const std::string kSweepErr = "Floating point error: Overflow.\nAbnormal program termination\n";

// limsweep with its output in pipes: its two lines and its fault report.
inline void expect_sweep_run(const std::vector<std::string>& argv, const std::string& name) {
    const harness::Result r = harness::run(argv);
    EXPECT_EQ(r.status, 3) << name;
    EXPECT_EQ(r.out, kSweepOut) << name;
    EXPECT_EQ(r.err, kSweepErr) << name;
}

// limreport: the report it writes when nothing was left to it, and status 0.
inline void expect_report_run(const std::vector<std::string>& argv, const std::string& name) {
    const harness::Result plain = harness::run({kLimreport});
    ASSERT_EQ(plain.status, 0);
    const harness::Result r = harness::run(argv);
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, plain.out) << name;
    EXPECT_EQ(r.err, "") << name;
}

// What a terminal shows of limpick's dialogue answered with 1, up to its
// key wait.
inline std::string pick_single_screen() {
    return harness::on_terminal(std::string("\x1b[H\x1b[2J") + std::string(console::kTitle) + "\r\n" +
                                std::string(80, '=') + "\r\n" + std::string(harness::kQuestion) + "1\r\n\r\x1b[M\r\n" +
                                "Single: X0=   2 power   -150 | Prev. Value=  1.40129846432482E-0045\r\n"
                                "Single: Xeps= 2 power    -23 =  1.19209289550781E-0007\r\n"
                                "Single: Xinf= 2 power    128 =   1.70141183460469E+0038\r\n\r\n" +
                                std::string(harness::kPrompt) + "\r\n");
}

// The rest of limpick's dialogue on `pty`, asked already: answer 1, a key at
// the wait, the run-time error message in `out_file` and status 205.
inline void finish_pick_run(harness::Pty& pty, const std::string& out_file, const std::string& name) {
    pty.type("1\r");
    ASSERT_TRUE(pty.wait_for(std::string(harness::kPrompt) + "\r\r\n")) << name << ": " << pty.output();
    EXPECT_EQ(pty.output(), pick_single_screen()) << name;
    pty.type("x");
    EXPECT_EQ(pty.wait_exit(), 205) << name;
    const std::string message = harness::read_file(out_file);
    EXPECT_TRUE(std::regex_match(message, std::regex("Runtime error 205 at [0-9A-F]{4}:000[0-9A-F]\\.\n")))
        << name << ": " << message;
    EXPECT_TRUE(harness::same_settings(pty.settings(), pty.initial_settings())) << name;
}

}  // namespace inherited
