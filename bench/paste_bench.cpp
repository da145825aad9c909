// A large paste at limpick's question against a raw reader of the same
// bytes, side by side in one run, in the same kind of pane: tmux panes of a
// private server, the paste given by paste-buffer and the keys after it by
// send-keys in the same tmux command, the pane's output watched through
// pipe-pane.
// - paste: 1 MB pasted at the question, then Ctrl-A, 2 and Enter, until the
//   Double lines are on the pane; against `stty raw -echo; head -c N` with N
//   the same bytes, until it has read them all.
// - the same keys after a 1 kB paste: the part of limpick's time that does
//   not grow with the paste (the echo, the clearing, the Double lines).
// - Ctrl-C: 10 MB pasted at the question and Ctrl-C typed right after, from
//   the Ctrl-C until the program has ended (the whole paste is ahead of the
//   Ctrl-C in tmux's output to the pane).
// The repetitions of the two readers alternate; the table gives medians and
// their ratio, with the limit each is held to. Not run by the tests:
// `build/default/bench/paste_bench [repetitions]`.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTmux = TMUX_PATH;  // empty where CMake found no tmux
constexpr std::size_t kPasteBytes = 1000000;
constexpr std::size_t kShortPasteBytes = 1000;
constexpr std::size_t kLongPasteBytes = 10000000;
constexpr const char* kDoubleLine = "Double: X0=";
constexpr const char* kRawDone = "raw reader done";
constexpr int kDeadlineMs = 60000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Run a program to its end; its standard output, and whether it exited 0.
bool run(const std::vector<std::string>& args, std::string* out = nullptr) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;  // the tmux server it may start keeps no end open
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));  // NOLINT: argv is not written
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    char buffer[4096];
    for (ssize_t n = 0; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        if (out != nullptr) out->append(buffer, static_cast<std::size_t>(n));
    close(pipe_ends[0]);
    int status = 0;
    if (error != 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// A private tmux server, for as long as the object lives.
class Tmux {
public:
    Tmux() {
        char pattern[] = "/tmp/paste-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string config = dir_ + "/tmux.conf";
        std::ofstream(config) << "set -g remain-on-exit on\nset -g status off\nset -g escape-time 0\n";
        // A session that keeps the server up between the runs.
        ok_ = tmux({"-f", config, "new-session", "-d", "-s", "keep", "-x", "80", "-y", "25", "sleep 100000"});
    }
    ~Tmux() {
        tmux({"kill-server"});
        if (!dir_.empty()) run({"/bin/rm", "-rf", dir_});
    }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }
    bool tmux(const std::vector<std::string>& args, std::string* out = nullptr) const {
        std::vector<std::string> argv = {kTmux, "-S", dir_ + "/sock"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, out);
    }

private:
    std::string dir_;
    bool ok_ = false;
};

// One pane running a command, its output read from the moment it reads keys.
class Pane {
public:
    Pane(const Tmux& tmux, const std::string& command) : tmux_(tmux) {
        ok_ = tmux_.tmux({"new-session", "-d", "-s", "run", "-x", "80", "-y", "25", command});
    }
    ~Pane() {
        tmux_.tmux({"kill-session", "-t", "run"});
        if (output_ >= 0) close(output_);
        if (!fifo_.empty()) unlink(fifo_.c_str());
    }
    Pane(const Pane&) = delete;
    Pane& operator=(const Pane&) = delete;

    // Wait until the pane's terminal is out of line mode, then watch its
    // output from there on.
    bool ready() {
        std::string tty;
        if (!ok_ || !tmux_.tmux({"display-message", "-p", "-t", "run", "#{pane_tty}"}, &tty)) return false;
        const int fd = open(trimmed(tty).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        const Clock::time_point start = Clock::now();
        bool key_mode = false;
        while (!key_mode && seconds_since(start) < 5) {
            termios settings{};
            key_mode = tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ICANON) == 0;
            if (!key_mode) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(fd);
        fifo_ = tmux_.dir() + "/output";
        if (!key_mode || mkfifo(fifo_.c_str(), 0600) != 0) return false;
        output_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // The pipe's command says so once it runs, and tmux has the pane's
        // output going to it by then.
        return output_ >= 0 &&
               tmux_.tmux({"pipe-pane", "-O", "-t", "run", "exec > " + fifo_ + "; printf piped; exec cat"}) &&
               wait_for("piped");
    }

    // Read the pane's output until it holds `text`.
    bool wait_for(const std::string& text) {
        const Clock::time_point start = Clock::now();
        while (seen_.find(text) == std::string::npos) {
            const int left = kDeadlineMs - static_cast<int>(seconds_since(start) * 1000);
            pollfd p{output_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) < 0) return false;
            char buffer[4096];
            const ssize_t n = read(output_, buffer, sizeof buffer);
            if (n > 0) seen_.append(buffer, static_cast<std::size_t>(n));
            if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no writer yet
        }
        return true;
    }

    // Until the pane's command has ended.
    bool wait_dead() const {
        const Clock::time_point start = Clock::now();
        for (std::string dead; seconds_since(start) * 1000 < kDeadlineMs; dead.clear()) {
            if (!tmux_.tmux({"display-message", "-p", "-t", "run", "#{pane_dead}"}, &dead)) return false;
            if (trimmed(dead) == "1") return true;
        }
        return false;
    }

private:
    const Tmux& tmux_;
    bool ok_ = false;
    std::string fifo_;
    int output_ = -1;
    std::string seen_;
};

// Seconds from the paste until `marker` is on the pane; -1 on failure.
double paste_until(const Tmux& tmux, const std::string& command, const std::string& buffer, const char* marker) {
    Pane pane(tmux, command);
    if (!pane.ready()) return -1;
    const Clock::time_point start = Clock::now();
    if (!tmux.tmux({"paste-buffer", "-b", buffer, "-t", "run", ";", "send-keys", "-t", "run", "C-a", "2", "Enter"}))
        return -1;
    if (!pane.wait_for(marker)) return -1;
    return seconds_since(start);
}

// Seconds from a Ctrl-C typed right after the paste until the command ended.
double interrupt_after(const Tmux& tmux, const std::string& command, const std::string& buffer) {
    Pane pane(tmux, command);
    if (!pane.ready() || !tmux.tmux({"paste-buffer", "-b", buffer, "-t", "run"})) return -1;
    const Clock::time_point start = Clock::now();
    if (!tmux.tmux({"send-keys", "-t", "run", "C-c"}) || !pane.wait_dead()) return -1;
    return seconds_since(start);
}

bool load_buffer(const Tmux& tmux, const std::string& name, std::size_t bytes) {
    const std::string path = tmux.dir() + "/" + name;
    {
        std::ofstream file(path, std::ios::binary);
        const std::string line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ ";
        for (std::size_t n = 0; n < bytes; n += line.size()) file << line.substr(0, std::min(line.size(), bytes - n));
    }
    return tmux.tmux({"load-buffer", "-b", name, path});
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const long asked = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 9;
    const int repetitions = static_cast<int>(std::clamp(asked, 1L, 1000L));
    if (*kTmux == '\0') {
        (void)std::fprintf(stderr, "paste_bench: no tmux was found when it was built\n");
        return 1;
    }
    const Tmux tmux;
    if (!tmux.ok() || !load_buffer(tmux, "paste", kPasteBytes) || !load_buffer(tmux, "short", kShortPasteBytes) ||
        !load_buffer(tmux, "long", kLongPasteBytes)) {
        (void)std::fprintf(stderr, "paste_bench: no tmux server\n");
        return 1;
    }
    const std::string limpick = std::string("exec ") + LIMPICK_PATH + " > /dev/null";
    // The raw reader takes what limpick takes: the paste, Ctrl-A, 2 and Enter.
    const std::string raw = "stty raw -echo; head -c " + std::to_string(kPasteBytes + 3) + " > /dev/null; echo '" +
                            kRawDone + "'; exec sleep 100000";
    // With a handler of its own for SIGINT, so that the program does not
    // find it ignored, and the shell lives on.
    const std::string interrupted = std::string("trap true INT; ") + LIMPICK_PATH + " > /dev/null";
    std::vector<double> picked;
    std::vector<double> read_raw;
    std::vector<double> picked_short;
    std::vector<double> stopped;
    for (int i = 0; i < repetitions; ++i) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool limpick_first = i % 2 == 0;
            const double t = (turn == 0) == limpick_first ? paste_until(tmux, limpick, "paste", kDoubleLine)
                                                          : paste_until(tmux, raw, "paste", kRawDone);
            if (t < 0) {
                (void)std::fprintf(stderr, "paste_bench: a paste run failed\n");
                return 1;
            }
            ((turn == 0) == limpick_first ? picked : read_raw).push_back(t);
        }
        const double fixed = paste_until(tmux, limpick, "short", kDoubleLine);
        if (fixed < 0) {
            (void)std::fprintf(stderr, "paste_bench: the short paste run failed\n");
            return 1;
        }
        picked_short.push_back(fixed);
        const double t = interrupt_after(tmux, interrupted, "long");
        if (t < 0) {
            (void)std::fprintf(stderr, "paste_bench: the Ctrl-C run failed\n");
            return 1;
        }
        stopped.push_back(t);
    }
    const double pick = median(picked);
    const double floor = median(read_raw);
    const double ratio = pick / floor;
    std::printf("%-52s %11s %11s %6s %6s %5s\n", "tmux pane, medians", "measured ms", "floor ms", "ratio", "limit",
                "reps");
    std::printf("%-52s %11.2f %11.2f %6.2f %6.2f %5d%s\n", "1 MB paste, Ctrl-A 2 Enter to Double / raw reader",
                pick * 1e3, floor * 1e3, ratio, 3.0, repetitions, ratio > 3.0 ? "  over the limit" : "");
    std::printf("%-52s %11.2f %11s %6s %6s %5d\n", "the same after a 1 kB paste (what does not grow)",
                median(picked_short) * 1e3, "-", "-", "-", repetitions);
    const double stop = median(stopped);
    std::printf("%-52s %11.2f %11s %6s %6s %5d%s\n", "Ctrl-C after a 10 MB paste to the end (limit 1 s)", stop * 1e3,
                "-", "-", "-", repetitions, stop > 1.0 ? "  over the limit" : "");
    return 0;
}
