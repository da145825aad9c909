// The README's examples are what the built programs print: limsweep's
// screen and fault report and its exit status, limpick's dialogue as an
// 80-column terminal shows it, its run-time error message in the form given
// there, and its exit status; limreport's usage, and each of its commands
// with what it prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/tmux.h"

namespace {

struct Section {
    std::string text;
    std::vector<std::vector<std::string>> examples;  // the fenced blocks, line by line
};

// The README's section under "## `heading`", up to the next one.
Section section(const std::string& heading) {
    const std::string readme = harness::read_file(std::string(SOURCE_DIR) + "/README.md");
    const std::size_t start = readme.find("\n## " + heading + "\n");
    if (start == std::string::npos) return {};
    Section s{readme.substr(start + 1, readme.find("\n## ", start + 1) - start - 1), {}};
    std::istringstream in(s.text);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            inside = !inside;
            if (inside) s.examples.emplace_back();
        } else if (inside) {
            s.examples.back().push_back(line);
        }
    }
    return s;
}

// The first "exit status N" the section names.
int exit_status_named(const Section& s) {
    std::smatch found;
    const std::regex status("exit status ([0-9]+)");
    return std::regex_search(s.text, found, status) ? std::stoi(found[1]) : -1;
}

// Text as the 80-column screen shows it: lines, each wrapped at column 80.
std::vector<std::string> screen_rows(const std::string& text) {
    std::vector<std::string> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) rows.emplace_back();
        for (std::size_t at = 0; at < line.size(); at += 80) rows.push_back(line.substr(at, 80));
    }
    return rows;
}

TEST(Readme, LimsweepPrintsItsExample) {
    const Section s = section("limsweep");
    ASSERT_GE(s.examples.size(), 2U) << "the screen, then standard error";
    const harness::Result r = harness::run({harness::kLimsweep});
    EXPECT_EQ(screen_rows(r.out), s.examples[0]);
    EXPECT_EQ(screen_rows(r.err), s.examples[1]);
    EXPECT_EQ(r.status, exit_status_named(s));
}

TEST(Readme, LimpickPrintsItsExample) {
    SKIP_WITHOUT_TMUX();
    const Section s = section("limpick");
    ASSERT_GE(s.examples.size(), 2U) << "the dialogue, then the run-time error message";
    const std::vector<std::string>& dialogue = s.examples[0];
    ASSERT_GE(dialogue.size(), 3U);
    ASSERT_EQ(s.examples[1].size(), 1U);
    // The answer is what the example's question line ends with.
    const std::string& question = dialogue[2];
    const std::string answer = question.substr(question.rfind(':') + 1);

    tmux::Session session(harness::kLimpick);
    ASSERT_TRUE(session.wait_screen(question.substr(0, question.size() - answer.size()))) << session.screen();
    ASSERT_TRUE(session.wait_key_mode());
    session.type(answer);
    session.key("Enter");
    ASSERT_TRUE(session.wait_screen(dialogue.back())) << session.screen();
    std::vector<std::string> rows = session.rows();
    rows.resize(std::min(rows.size(), dialogue.size()));
    EXPECT_EQ(rows, dialogue);

    session.key("Enter");
    ASSERT_TRUE(session.wait_exit()) << session.screen();
    EXPECT_EQ(session.status(), exit_status_named(s));
    // The message's digits depend on the build: SSSS and O stand for them.
    std::string form = std::regex_replace(s.examples[1][0], std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    form = std::regex_replace(form, std::regex("SSSS"), "[0-9A-F]{4}");
    form = std::regex_replace(form, std::regex("000O"), "000[0-9A-F]");
    ASSERT_TRUE(session.wait_screen("Runtime error")) << session.screen();
    const std::vector<std::string> after = session.rows();
    ASSERT_GT(after.size(), dialogue.size()) << session.screen();
    EXPECT_TRUE(std::regex_match(after[dialogue.size()], std::regex(form))) << after[dialogue.size()];
}

TEST(Readme, LimreportPrintsItsExamples) {
    const Section s = section("limreport");
    ASSERT_GE(s.examples.size(), 2U) << "the usage, then the commands";
    // The usage as the program gives it.
    const harness::Result help = harness::run({LIMREPORT_PATH, "--help"});
    std::string usage;
    for (const std::string& line : s.examples[0]) usage += line + "\n";
    EXPECT_EQ(help.out.substr(0, usage.size()), usage);
    // Each "$ command" block: the command run by bash with limreport's
    // folder on the PATH, its standard error into its output, and what it
    // printed after it.
    const std::string program = LIMREPORT_PATH;
    const std::string folder = program.substr(0, program.rfind('/'));
    int commands = 0;
    for (const std::vector<std::string>& example : s.examples) {
        if (example.empty() || example[0].rfind("$ ", 0) != 0) continue;
        ++commands;
        const std::string command = example[0].substr(2);
        const harness::Result r =
            harness::run({"/bin/bash", "-c", "PATH=\"$0:$PATH\"; exec 2>&1; eval \"$1\"", folder, command});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(screen_rows(r.out), std::vector<std::string>(example.begin() + 1, example.end())) << command;
    }
    EXPECT_GE(commands, 1);
}

}  // namespace

// Whether `expected` (an example's lines, a line of "…" standing for any
// lines, however indented) is `actual`, the digits of process and thread
// ids aside. The first line that does not match, or "" where all do.
std::string first_mismatch(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    const std::regex ids("process [0-9]+, thread [0-9]+");
    const auto same = [&ids](const std::string& a, const std::string& b) {
        return std::regex_replace(a, ids, "process P, thread T") == std::regex_replace(b, ids, "process P, thread T");
    };
    std::size_t at = 0;
    bool skipping = false;
    for (const std::string& line : expected) {
        if (line.find_first_not_of(' ') != std::string::npos && line.substr(line.find_first_not_of(' ')) == "…") {
            skipping = true;
            continue;
        }
        while (skipping && at < actual.size() && !same(line, actual[at])) ++at;
        if (at == actual.size() || !same(line, actual[at])) return line;
        ++at;
        skipping = false;
    }
    return skipping || at == actual.size() ? "" : "(more lines than the example: " + actual[at] + ")";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// limwatch's example: its command run in a folder that holds libfast.so as
// the example builds it (gcc -Ofast -fPIC -shared), Debian's python3 and
// numpy, and the C library's debug information (libc6-dbg), whose source
// lines the call chain shows.
TEST(Readme, LimwatchPrintsItsExample) {
#if !defined(LIMWATCH_PATH) || !defined(LIBFAST_GCC_PATH)
    GTEST_SKIP() << "limwatch or its x86-64 fixtures are not built";
#else
    // The example's python3 is an x86-64 program, which a 32-bit limwatch
    // leaves untraced.
    if (sizeof(void*) == 4) GTEST_SKIP() << "a 32-bit limwatch";
    const harness::Result dbg = harness::run({"/usr/bin/dpkg-query", "-W", "-f=${Status}", "libc6-dbg"});
    if (dbg.out != "install ok installed") GTEST_SKIP() << "libc6-dbg is not installed";
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    const Section s = section("limwatch");
    const std::vector<std::string>* example = nullptr;
    for (const std::vector<std::string>& e : s.examples)
        if (!e.empty() && e[0].rfind("$ limwatch /usr/bin/python3 ", 0) == 0) example = &e;
    ASSERT_NE(example, nullptr) << "no limwatch example";
    const harness::TempDir dir;
    std::filesystem::copy_file(LIBFAST_GCC_PATH, dir.path("libfast.so"));
    const std::string rest = example->front().substr(std::string("$ limwatch ").size());
    const harness::Result r =
        harness::run({"/bin/sh", "-c", "cd '" + dir.path("") + "' && exec " + LIMWATCH_PATH + " " + rest});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> expected(example->begin() + 1, example->end());
    EXPECT_EQ(first_mismatch(expected, lines_of(r.err)), "") << r.err;
#endif
}

// limwatch --scan's example: the command run with the build's limwatch (a
// cache of its own), and what it printed, the time of its summary line
// aside.
TEST(Readme, LimwatchScanPrintsItsExample) {
#ifndef LIMWATCH_PATH
    GTEST_SKIP() << "limwatch is not built";
#else
    const Section s = section("limwatch");
    const std::vector<std::string>* example = nullptr;
    for (const std::vector<std::string>& e : s.examples)
        if (!e.empty() && e[0].rfind("$ limwatch --scan ", 0) == 0) example = &e;
    ASSERT_NE(example, nullptr) << "no limwatch --scan example";
    std::istringstream command(example->front().substr(std::string("$ limwatch ").size()));
    const harness::TempDir cache;
    std::vector<std::string> argv{"/usr/bin/env", "XDG_CACHE_HOME=" + cache.path("c"), LIMWATCH_PATH};
    for (std::string word; command >> word;) argv.push_back(word);
    if (access(argv.back().c_str(), R_OK) != 0) GTEST_SKIP() << argv.back() << " is not installed";
    const harness::Result r = harness::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    const std::vector<std::string> expected(example->begin() + 1, example->end());
    ASSERT_EQ(lines.size(), expected.size()) << r.out;
    const std::regex time(", [0-9]+\\.[0-9]{2} s$");
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(std::regex_replace(lines[i], time, ", T s"), std::regex_replace(expected[i], time, ", T s"));
#endif
}
