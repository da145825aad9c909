#include "tests/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace harness {
namespace {

// The user's cache folder for every child: one of this test process's own,
// removed when it ends, so that nothing a test runs (limwatch keeps what it
// found of each object there) writes into the cache of whoever runs the
// tests. A test that looks at the cache gives its child a folder of its own.
const std::string& child_cache_folder() {
    static const TempDir folder;
    static const std::string path = folder.path("cache");
    return path;
}

// The environment every child gets, whatever the test runner's: the kernel
// counts the environment against the stack limit, and the programs read the
// locale and the terminal's type from it. The sanitizers' options pass on.
std::vector<std::string> child_environment() {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=xterm", "LANG=C.UTF-8", "HOME=/",
                                    "XDG_CACHE_HOME=" + child_cache_folder()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name); value != nullptr) env.push_back(std::string(name) + "=" + value);
    return env;
}

// A child's command and environment, made before the fork: the cache
// folder is then the test process's own, made once and removed at its end,
// not one made anew in each child, which execs and never removes it.
struct Exec {
    explicit Exec(const std::vector<std::string>& argv) : env(child_environment()) {
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        envp.reserve(env.size() + 1);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    [[noreturn]] void run() {
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    std::vector<std::string> env;
    std::vector<char*> args;
    std::vector<char*> envp;
};

// In the child: point descriptor fd where `r` says (a pipe end is given).
void redirect(int fd, const Redirect& r, int pipe_end) {
    switch (r.kind) {
    case Redirect::Pipe:
        // With no pipe end given, the descriptor stays as it is.
        if (pipe_end >= 0) dup2(pipe_end, fd);
        break;
    case Redirect::File: {
        const int f = open(r.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(f, fd);
        close(f);
        break;
    }
    case Redirect::Full: {
        // Opening succeeds, but each write to this device fails with ENOSPC.
        const int f = open("/dev/full", O_WRONLY);
        dup2(f, fd);
        close(f);
        break;
    }
    case Redirect::Closed: close(fd); break;
    case Redirect::BrokenPipe: {
        int ends[2];
        if (pipe(ends) != 0) break;
        // With no reader left, a write to the other end raises SIGPIPE or fails with EPIPE.
        close(ends[0]);
        dup2(ends[1], fd);
        close(ends[1]);
        break;
    }
    }
}

// A signal's number is added to 128, as shells do: SIGKILL, 9, becomes 137. The flag tells that
// from a plain exit with 137.
int decode(int wstatus, bool& signaled) {
    signaled = WIFSIGNALED(wstatus);
    return signaled ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
}

using Clock = std::chrono::steady_clock;
// Never negative, because poll takes a negative timeout as "wait for ever". Less than a whole
// millisecond left counts as 0.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Result run(const std::vector<std::string>& argv, const Redirect& out, const Redirect& err) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
    Exec command(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();  // no controlling terminal
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        redirect(1, out, out_pipe[1]);
        redirect(2, err, err_pipe[1]);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], null})
            if (fd > 2) close(fd);
        command.run();
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    Result r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (open_count > 0 && remaining_ms(deadline) > 0) {
        if (poll(fds, 2, remaining_ms(deadline)) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int wstatus = 0;
    if (open_count > 0) kill(pid, SIGKILL);  // hung: fail the test, do not hang it
    waitpid(pid, &wstatus, 0);
    r.status = decode(wstatus, r.signaled);
    return r;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TempDir::TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/limits-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place. On failure path_ stays empty and the
    // destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

Pty::Pty(const std::vector<std::string>& argv, int columns, int rows, const Redirect& out, bool controlling) {
    Exec command(argv);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    // Start from a fresh terminal's settings, known before the child runs.
    int scratch_master = -1;
    int scratch_slave = -1;
    if (openpty(&scratch_master, &scratch_slave, nullptr, nullptr, &size) == 0) {
        tcgetattr(scratch_slave, &initial_);
        close(scratch_master);
        close(scratch_slave);
    }
    if (controlling) {
        pid_ = forkpty(&master_, nullptr, &initial_, &size);
    } else {
        // A session of its own that never takes the terminal as its
        // controlling one: the terminal is only where its streams go.
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, &initial_, &size) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
            close(slave);
            close(master_);
        } else {
            close(slave);
        }
    }
    if (pid_ == 0) {
        if (out.kind != Redirect::Pipe) redirect(1, out, -1);
        command.run();
    }
}

Pty::~Pty() {
    // After the child has been reaped its pid may belong to another process, so it must not be
    // signalled.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

// write may take only part of the keys, so the rest is sent again until none are left or a write
// fails.
void Pty::type(std::string_view keys) const {
    while (!keys.empty()) {
        const ssize_t n = write(master_, keys.data(), keys.size());
        if (n <= 0) return;
        keys.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Pty::hang_up() {
    if (master_ >= 0) close(master_);
    // Marks the master as closed, so that read_some stops polling it and the destructor doesn't
    // close it twice.
    master_ = -1;
}

// Makes at most one read, of up to 4096 bytes. False means nothing was added: the time ran out,
// the master is closed or the read failed.
bool Pty::read_some(int timeout_ms) {
    if (master_ < 0) {
        // Callers loop until a deadline; the short sleep keeps them from spinning when there is
        // nothing to read.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 20)));
        return false;
    }
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO: every slave end is closed
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

void Pty::reap() {
    int wstatus = 0;
    // WNOHANG returns at once while the child still runs. A child can be waited for only once, so
    // exited_ guards later calls.
    if (exited_ || waitpid(pid_, &wstatus, WNOHANG) != pid_) return;
    exited_ = true;
    bool signaled = false;
    status_ = decode(wstatus, signaled);
}

// Searches what has already arrived before reading more. Passing an earlier output length as
// `from` skips older occurrences of the same text.
bool Pty::wait_for(std::string_view text, int timeout_ms, std::size_t from) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (output_.find(text, from) == std::string::npos) {
        if (remaining_ms(deadline) == 0) return false;
        if (!read_some(remaining_ms(deadline)) && exited_) return false;
        if (!exited_) {
            reap();
            // The exit can be noticed before the last output is read, so the rest is drained and
            // the loop searches once more before giving up.
            if (exited_)
                while (read_some(50)) {}
        }
    }
    return true;
}

// Reading while waiting keeps the child from blocking on a full terminal buffer. The result is -1
// if it is still running at the deadline.
int Pty::wait_exit(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!exited_ && remaining_ms(deadline) > 0) {
        read_some(std::min(50, remaining_ms(deadline)));
        reap();
    }
    while (exited_ && read_some(50)) {}
    return exited_ ? status_ : -1;
}

// The question on the screen doesn't prove that the terminal settings have changed yet, so both
// are awaited. Each wait has the full timeout: 1000 ms can become 2000.
bool Pty::wait_question(int timeout_ms) { return wait_for(kQuestion, timeout_ms) && wait_settings_changed(timeout_ms); }

bool Pty::wait_settings_changed(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (same_settings(settings(), initial_)) {
        if (remaining_ms(deadline) == 0) return false;
        // Serves as the pause between checks and keeps collecting output meanwhile.
        read_some(10);
    }
    return true;
}

termios Pty::settings() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
}

// Gives text as it looks after the terminal's output processing: "a\nb" becomes "a\r\nb".
std::string on_terminal(std::string_view text) {
    std::string result;
    for (char c : text) {
        if (c == '\n') result += '\r';
        result += c;
    }
    return result;
}

// Lists direct children started by the process's main thread; if the file can't be read, the list
// is empty.
std::vector<int> children_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<int> children;
    for (int child = 0; in >> child;) children.push_back(child);
    return children;
}

// Compares the four flag words and the control characters; line speeds don't count as a
// difference.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace harness
