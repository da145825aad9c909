// The programs' whole runs against their floors:
// - limsweep (no terminal, output to /dev/null) against a static C++
//   program that only initialises <iostream> (iostream_floor.cpp);
// - limpick on a pseudo-terminal from its start until its question has
//   arrived, against a static C program that opens /dev/tty and writes the
//   same text (what limpick wrote up to its question, taken from one run);
// - `limreport --json` against exec, <iostream> and its walks at the unit's
//   chain latency (report_floor.cpp).
// Every child is started the same way, by posix_spawn in a session of its
// own; the time from the spawn to the awaited state is counted. The six are
// started in one loop, in a new random order every round, so that what one
// leaves to the kernel (a terminal, a killed process) and any drift of the
// machine falls on all of them alike. What is started are copies of the
// built files, all in one page-cache state: a binary that was just written
// starts faster than one the kernel read back from disk.
#include "bench/whole_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/system_calls.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kQuestion = " Choose the type of data (Default:Single=1, Double=2, Extended=3):";
constexpr int kDeadlineMs = 5000;
constexpr int kSweepStatus = 3;  // the single overflow report

// Limits that only a regression crosses: limsweep and limpick measured up
// to 1.13 of their floors while this benchmark was written (the README
// gives three runs); limreport's is its goal.
constexpr double kSweepLimit = 1.20;
constexpr double kPickLimit = 1.25;
constexpr double kReportLimit = 1.10;

// The binaries timed, as built and as copied; the copies' paths are empty
// while there are none.
struct Binary {
    const char* built;
    std::string timed;
};
Binary limsweep{LIMSWEEP_PATH, {}};
Binary limpick{LIMPICK_PATH, {}};
Binary limreport{LIMREPORT_PATH, {}};
Binary iostream_floor{IOSTREAM_FLOOR_PATH, {}};
Binary tty_write{TTY_WRITE_PATH, {}};
Binary report_floor{REPORT_FLOOR_PATH, {}};
const std::array<Binary*, 6> kBinaries = {&limsweep, &limpick, &limreport, &iostream_floor, &tty_write, &report_floor};

// Read whole, written to a new file, synced: "" or what failed.
std::string copy_file(const char* from, const std::string& to) {
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::string("cannot read ") + from;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (out < 0) {
        close(in);
        return "cannot create " + to;
    }
    std::vector<char> buffer(1 << 16);
    bool copied = true;
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            copied = n == 0;
            break;
        }
        if (!core::sys::write_all(out, buffer.data(), static_cast<std::size_t>(n))) {
            copied = false;
            break;
        }
    }
    copied = fsync(out) == 0 && copied;
    copied = close(out) == 0 && copied;
    close(in);
    return copied ? "" : "cannot copy " + std::string(from) + " to " + to;
}

// posix_spawn in a new session, the three standard streams on `streams`
// (opened in the child; a terminal opened so becomes its controlling one).
pid_t spawn(const char* const* argv, const char* streams) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, streams, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): posix_spawn's argv is not const, nor written
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

int exit_status(pid_t pid) {
    int status = 0;
    pid_t reaped = -1;
    do reaped = waitpid(pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    if (reaped < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds from the spawn to the exit, or a negative value if it did not
// end with `expected`.
double whole_run(const char* const* argv, int expected) {
    const Clock::time_point start = Clock::now();
    const pid_t pid = spawn(argv, "/dev/null");
    const int status = pid < 0 ? -1 : exit_status(pid);
    const double seconds = seconds_since(start);
    return status == expected ? seconds : -1;
}

// An 80x25 pseudo-terminal, its master side here.
class Terminal {
public:
    Terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
        if (master_ < 0) return;
        (void)fcntl(master_, F_SETFD, FD_CLOEXEC);
        const winsize size{25, 80, 0, 0};
        (void)ioctl(master_, TIOCSWINSZ, &size);
        if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, slave_, sizeof slave_) != 0) {
            close(master_);
            master_ = -1;
        }
    }
    ~Terminal() {
        if (master_ >= 0) close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool ok() const { return master_ >= 0; }
    const char* slave() const { return slave_; }

    // Read until the output holds the question; the output up to its end.
    bool read_to_question(std::string& output) const {
        const Clock::time_point start = Clock::now();
        output.clear();
        while (output.find(kQuestion) == std::string::npos) {
            const int left = kDeadlineMs - static_cast<int>(seconds_since(start) * 1000);
            pollfd ready{master_, POLLIN, 0};
            if (left <= 0 || poll(&ready, 1, left) <= 0) return false;
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) return false;
            output.append(buffer, static_cast<std::size_t>(n));
        }
        output.resize(output.find(kQuestion) + kQuestion.size());
        return true;
    }

private:
    int master_;
    char slave_[128] = {};
};

// Seconds from the spawn until the question has arrived on a terminal, or
// a negative value if it did not; the child is killed and reaped after.
double to_question(const char* const* argv, std::string& output) {
    const Terminal terminal;
    if (!terminal.ok()) return -1;
    const Clock::time_point start = Clock::now();
    const pid_t pid = spawn(argv, terminal.slave());
    if (pid < 0) return -1;
    const bool seen = terminal.read_to_question(output);
    const double seconds = seconds_since(start);
    kill(pid, SIGKILL);
    (void)exit_status(pid);
    return seen ? seconds : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

Binaries::Binaries() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string folder = std::string(tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp") + "/limits_bench.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        error_ = "cannot create a folder in " + folder.substr(0, folder.rfind('/'));
        return;
    }
    folder_ = folder;
    for (Binary* binary : kBinaries) {
        const std::string built = binary->built;
        const std::string copy = folder_ + built.substr(built.rfind('/'));
        error_ = copy_file(binary->built, copy);
        if (!ok()) {
            (void)unlink(copy.c_str());
            break;
        }
        binary->timed = copy;
    }
    if (!ok())
        for (Binary* binary : kBinaries) binary->timed.clear();
}

Binaries::~Binaries() {
    for (Binary* binary : kBinaries) {
        if (!binary->timed.empty()) (void)unlink(binary->timed.c_str());
        binary->timed.clear();
    }
    if (!folder_.empty()) (void)rmdir(folder_.c_str());
}

std::string Binaries::state() const {
    return "every binary timed is a copy written and synced by this run in " + folder_ +
           ", all its pages in the page cache as written";
}

std::vector<RunPair> measure_whole_runs(const Binaries& binaries, int rounds) {
    std::vector<RunPair> pairs = {
        {"limsweep whole run / static C++ initialising <iostream>", 0, 0, kSweepLimit, false},
        {"limpick to its question / static write of it to /dev/tty", 0, 0, kPickLimit, false},
        {"limreport --json whole run / exec + <iostream> + its walks at chain latency", 0, 0, kReportLimit, false},
    };
    if (!binaries.ok()) return pairs;

    std::string opening;
    const char* const pick_argv[] = {limpick.timed.c_str(), nullptr};
    if (to_question(pick_argv, opening) < 0) return pairs;

    const char* const sweep_argv[] = {limsweep.timed.c_str(), nullptr};
    const char* const iostream_argv[] = {iostream_floor.timed.c_str(), nullptr};
    const char* const tty_argv[] = {tty_write.timed.c_str(), opening.c_str(), nullptr};
    const char* const report_argv[] = {limreport.timed.c_str(), "--json", nullptr};
    const char* const report_floor_argv[] = {report_floor.timed.c_str(), nullptr};
    // The six in the order of `pairs`: each program, then its floor.
    std::array<std::vector<double>, 6> seconds;
    std::array<bool, 6> failed{};
    const auto run = [&](int which) {
        std::string output;
        switch (which) {
        case 0: return whole_run(sweep_argv, kSweepStatus);
        case 1: return whole_run(iostream_argv, 0);
        case 2: return to_question(pick_argv, output);
        case 3: return to_question(tty_argv, output);
        case 4: return whole_run(report_argv, 0);
        default: return whole_run(report_floor_argv, 0);
        }
    };
    std::array<int, 6> order = {0, 1, 2, 3, 4, 5};
    std::mt19937 shuffle(std::random_device{}());
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (const int which : order) {
            const double s = run(which);
            const auto i = static_cast<std::size_t>(which);
            if (s < 0)
                failed[i] = true;
            else
                seconds[i].push_back(s);
        }
    }
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const std::size_t program = 2 * p;
        const std::size_t floor = 2 * p + 1;
        pairs[p].measured = !failed[program] && !failed[floor];
        if (!pairs[p].measured) continue;
        pairs[p].program_us = median(seconds[program]) * 1e6;
        pairs[p].floor_us = median(seconds[floor]) * 1e6;
    }
    return pairs;
}

}  // namespace bench
