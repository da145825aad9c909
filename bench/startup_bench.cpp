// Start-up of the two programs against the floor of any process:
// - limsweep's whole run (no terminal, output to /dev/null) against an empty
//   static C program's;
// - limpick on a pseudo-terminal from its start until its question has
//   arrived, against a static C program that opens /dev/tty and writes the
//   same text (what limpick wrote up to its question, taken from one run).
// Every child is started the same way, by posix_spawn in a session of its
// own; only the time from the spawn to the awaited state is counted. What is
// started are copies of the built files, all in one page-cache state
// (startup_bench.h).
#include "bench/startup_bench.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/system_calls.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kQuestion = " Choose the type of data (Default:Single=1, Double=2, Extended=3):";
constexpr int kDeadlineMs = 5000;
constexpr int kSweepStatus = 3;  // the single overflow report
constexpr int kEmptyStatus = 0;

// The binaries timed, as built and as copied; the copies' paths are empty
// while there are none.
struct Binary {
    const char* built;
    std::string timed;
};
Binary limsweep{LIMSWEEP_PATH, {}};
Binary limpick{LIMPICK_PATH, {}};
Binary empty_static{EMPTY_STATIC_PATH, {}};
Binary tty_write{TTY_WRITE_PATH, {}};
const std::array<Binary*, 4> kBinaries = {&limsweep, &limpick, &empty_static, &tty_write};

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

bool have_copies(benchmark::State& state) {
    if (!limsweep.timed.empty()) return true;
    state.SkipWithError("the binaries were not copied");
    return false;
}

void whole_run(benchmark::State& state, const Binary& program, int expected_status) {
    if (!have_copies(state)) return;
    const char* const argv[] = {program.timed.c_str(), nullptr};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const pid_t pid = spawn(argv, "/dev/null");
        const int status = pid < 0 ? -1 : exit_status(pid);
        state.SetIterationTime(seconds_since(start));
        if (status != expected_status) {
            state.SkipWithError(("ended with status " + std::to_string(status)).c_str());
            break;
        }
    }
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

// Time from the spawn until the question has arrived on the terminal; the
// child is killed and reaped after.
bool time_to_question(const char* const* argv, double& seconds, std::string& output) {
    const Terminal terminal;
    if (!terminal.ok()) return false;
    const Clock::time_point start = Clock::now();
    const pid_t pid = spawn(argv, terminal.slave());
    if (pid < 0) return false;
    const bool seen = terminal.read_to_question(output);
    seconds = seconds_since(start);
    kill(pid, SIGKILL);
    (void)exit_status(pid);
    return seen;
}

// What limpick writes before its question, as the terminal passed it on.
const std::string& opening_text() {
    static const std::string text = [] {
        const char* const argv[] = {limpick.timed.c_str(), nullptr};
        double seconds = 0;
        std::string output;
        return time_to_question(argv, seconds, output) ? output : std::string();
    }();
    return text;
}

void to_question(benchmark::State& state, const char* const* argv) {
    std::string output;
    for (auto _ : state) {
        double seconds = 0;
        const bool seen = time_to_question(argv, seconds, output);
        state.SetIterationTime(seconds);
        if (!seen) {
            state.SkipWithError("the question did not arrive");
            break;
        }
    }
}

void BM_limsweep_run(benchmark::State& state) { whole_run(state, limsweep, kSweepStatus); }
void BM_empty_static_run(benchmark::State& state) { whole_run(state, empty_static, kEmptyStatus); }

void BM_limpick_question(benchmark::State& state) {
    if (!have_copies(state)) return;
    const char* const argv[] = {limpick.timed.c_str(), nullptr};
    to_question(state, argv);
}
void BM_tty_write_question(benchmark::State& state) {
    if (!have_copies(state)) return;
    if (opening_text().empty()) {
        state.SkipWithError("limpick did not ask its question");
        return;
    }
    const char* const argv[] = {tty_write.timed.c_str(), opening_text().c_str(), nullptr};
    to_question(state, argv);
}

BENCHMARK(BM_limsweep_run)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_empty_static_run)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_limpick_question)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_tty_write_question)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

namespace startup_bench {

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
    return "start-up: every binary timed is a copy written and synced by this run in " + folder_ +
           ", all its pages in the page cache as written";
}

}  // namespace startup_bench
