// The programs' whole runs against their floors:
// - limsweep (no terminal, output to /dev/null) against a program that only
//   initialises <iostream> (iostream_floor.cpp);
// - limpick on a pseudo-terminal from its start until its question has
//   arrived, against a program that opens /dev/tty and writes the same text
//   (what limpick wrote up to its question, taken from its untimed run);
// - `limreport --json` against its floor (report_floor.cpp): its walks at
//   the unit's chain latency, its overflow faults and the write of the
//   report it wrote in its untimed run.
// The floors are linked as the programs are (static position-independent
// executables, unless the build links the programs dynamically), so that
// what the start of a process costs is the same on both sides.
//
// Every child is started the same way, by posix_spawn in a session of its
// own; the time from the spawn to the awaited state is counted. The six are
// started in one loop, in a new random order every round, so that what one
// leaves to the kernel (a terminal, a killed process) and any drift of the
// machine falls on all of them alike.
//
// The page cache. Where a binary's pages came from (just written, or read
// back from disk) moves its whole run by 5 to 20%, in either direction on
// different machines, the faults its start takes being the same. An
// installed program is in the read-back state; so is every binary timed
// here. Each is a copy written and synced into one folder, dropped from the
// page cache (posix_fadvise DONTNEED, which drops clean pages: the sync made
// them clean), checked to have no page left there (mincore), and then read
// back by one untimed run of each, before any is timed.
#include "bench/whole_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

constexpr double kSweepLimit = 1.10;
constexpr double kPickLimit = 1.15;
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

// Read whole, written to a new file, synced and dropped from the page
// cache: "" or what failed.
std::string copy_and_evict(const char* from, const std::string& to) {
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
    copied = posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED) == 0 && copied;
    copied = close(out) == 0 && copied;
    close(in);
    return copied ? "" : "cannot copy " + std::string(from) + " to " + to;
}

// A file's pages: all of them, and those in the page cache.
struct Pages {
    std::size_t all = 0;
    std::size_t cached = 0;
};

// Mapping a file does not read it: mincore then tells which of its pages
// the cache holds. False if it cannot tell.
bool pages_of(const std::string& path, Pages& pages) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    const bool sized = fstat(fd, &status) == 0 && status.st_size > 0;
    void* map =
        sized ? mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) return false;
    const auto size = static_cast<std::size_t>(status.st_size);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in_cache((size + page - 1) / page);
    const bool told = mincore(map, size, in_cache.data()) == 0;
    munmap(map, size);
    pages.all += in_cache.size();
    pages.cached += static_cast<std::size_t>(
        std::count_if(in_cache.begin(), in_cache.end(), [](unsigned char c) { return (c & 1U) != 0; }));
    return told;
}

// The pages of every copy, or false if some could not be told.
bool pages_of_copies(Pages& pages) {
    return std::all_of(kBinaries.begin(), kBinaries.end(),
                       [&pages](const Binary* b) { return pages_of(b->timed, pages); });
}

// posix_spawn in a new session, the three standard streams on `streams`
// (opened in the child; a terminal opened so becomes its controlling one),
// standard output instead on `output` where that is given.
pid_t spawn(const char* const* argv, const char* streams, int output = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, streams, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, output >= 0 ? output : STDIN_FILENO, STDOUT_FILENO);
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

// A run with its standard output read into `output`: whether it ended with
// `expected`.
bool run_for_output(const char* const* argv, int expected, std::string& output) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    const pid_t pid = spawn(argv, "/dev/null", ends[1]);
    close(ends[1]);
    output.clear();
    char buffer[4096];
    for (ssize_t n = 0; pid >= 0 && (n = read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    return pid >= 0 && exit_status(pid) == expected;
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
        error_ = copy_and_evict(binary->built, copy);
        if (!ok()) {
            (void)unlink(copy.c_str());
            break;
        }
        binary->timed = copy;
    }
    if (ok()) error_ = read_back();
    if (!ok())
        for (Binary* binary : kBinaries) {
            if (!binary->timed.empty()) (void)unlink(binary->timed.c_str());
            binary->timed.clear();
        }
}

// Checks that no page of the copies is cached, runs each once, untimed,
// and takes from the programs' runs what the floors write: "" or what
// failed.
std::string Binaries::read_back() {
    Pages evicted;
    if (!pages_of_copies(evicted)) return "cannot tell which pages of the copies in " + folder_ + " are cached";
    if (evicted.cached != 0)
        return "the page cache kept " + std::to_string(evicted.cached) + " of the " + std::to_string(evicted.all) +
               " pages of the copies in " + folder_ +
               " after they were dropped (a tmpfs?): set TMPDIR to a folder on a disk";
    const char* const pick_argv[] = {limpick.timed.c_str(), nullptr};
    const char* const report_argv[] = {limreport.timed.c_str(), "--json", nullptr};
    if (to_question(pick_argv, opening_) < 0) return "limpick did not ask its question on a pseudo-terminal";
    if (!run_for_output(report_argv, 0, report_)) return "limreport --json did not end with status 0";
    const char* const sweep_argv[] = {limsweep.timed.c_str(), nullptr};
    const char* const iostream_argv[] = {iostream_floor.timed.c_str(), nullptr};
    const char* const tty_argv[] = {tty_write.timed.c_str(), opening_.c_str(), nullptr};
    const char* const report_floor_argv[] = {report_floor.timed.c_str(), report_.c_str(), nullptr};
    std::string output;
    if (whole_run(sweep_argv, kSweepStatus) < 0) return "limsweep did not end with its overflow report";
    if (whole_run(iostream_argv, 0) < 0) return "the <iostream> floor failed";
    if (to_question(tty_argv, output) < 0) return "the terminal write's floor did not write limpick's text";
    if (whole_run(report_floor_argv, 0) < 0) return "limreport's floor failed";
    Pages read_back;
    if (!pages_of_copies(read_back)) return "cannot tell which pages of the copies in " + folder_ + " are cached";
    state_ = "every binary timed is a copy written and synced into " + folder_ +
             ", dropped from the page cache (0 of " + std::to_string(evicted.all) +
             " pages left) and read back by one untimed run of each (" + std::to_string(read_back.cached) +
             " of the pages cached after it)";
    return "";
}

Binaries::~Binaries() {
    for (Binary* binary : kBinaries) {
        if (!binary->timed.empty()) (void)unlink(binary->timed.c_str());
        binary->timed.clear();
    }
    if (!folder_.empty()) (void)rmdir(folder_.c_str());
}

std::vector<RunPair> measure_whole_runs(const Binaries& binaries, int rounds) {
    std::vector<RunPair> pairs = {
        {"limsweep whole run / <iostream> initialised", 0, 0, kSweepLimit, false},
        {"limpick to its question / a write of it to /dev/tty", 0, 0, kPickLimit, false},
        {"limreport --json whole run / its walks as chains, 3 faults, its output", 0, 0, kReportLimit, false},
    };
    if (!binaries.ok()) return pairs;

    const char* const sweep_argv[] = {limsweep.timed.c_str(), nullptr};
    const char* const iostream_argv[] = {iostream_floor.timed.c_str(), nullptr};
    const char* const pick_argv[] = {limpick.timed.c_str(), nullptr};
    const char* const tty_argv[] = {tty_write.timed.c_str(), binaries.opening().c_str(), nullptr};
    const char* const report_argv[] = {limreport.timed.c_str(), "--json", nullptr};
    const char* const report_floor_argv[] = {report_floor.timed.c_str(), binaries.report().c_str(), nullptr};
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
