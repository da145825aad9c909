// Running the built programs as their users do: as child processes with
// their streams captured, or on a pseudo-terminal.
#pragma once

#include <termios.h>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

inline constexpr const char* kLimsweep = LIMSWEEP_PATH;
inline constexpr const char* kLimsweepO0 = LIMSWEEP_O0_PATH;
inline constexpr const char* kFaultProbe = FAULT_PROBE_PATH;
inline constexpr const char* kStartupProbe = STARTUP_PROBE_PATH;
inline constexpr const char* kSignalProbe = SIGNAL_PROBE_PATH;
inline constexpr const char* kLimpick = LIMPICK_PATH;
inline constexpr const char* kLimpickO0 = LIMPICK_O0_PATH;

// limpick's question, and the prompt of its key wait.
inline constexpr std::string_view kQuestion = " Choose the type of data (Default:Single=1, Double=2, Extended=3):";
inline constexpr std::string_view kPrompt = "Press any key to view the error message and exit...";

// Where a child's output stream goes: a pipe read back into Result, a file,
// /dev/full, nowhere (the descriptor closed), or a pipe whose reader is gone.
struct Redirect {
    enum Kind { Pipe, File, Full, Closed, BrokenPipe } kind = Pipe;
    std::string path;
};

struct Result {
    int status = -1;  // exit status, or 128 + signal number
    bool signaled = false;
    std::string out;
    std::string err;
};

// Run without a controlling terminal (in a new session), no input.
Result run(const std::vector<std::string>& argv, const Redirect& out = {}, const Redirect& err = {});

std::string read_file(const std::string& path);

// A folder of its own under TMPDIR (or /tmp), removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// A child on a pseudo-terminal of the given size; the terminal is its
// controlling terminal (unless `controlling` is false: then it is only its
// standard streams) and its standard streams (stdout may go elsewhere).
class Pty {
public:
    explicit Pty(const std::vector<std::string>& argv, int columns = 80, int rows = 25, const Redirect& out = {},
                 bool controlling = true);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void type(std::string_view keys) const;
    // Read output until it holds `text` at `from` or after, or the deadline.
    bool wait_for(std::string_view text, int timeout_ms = 5000, std::size_t from = 0);
    // limpick has written its question and reads keys: typed now, the keys
    // reach it, not the terminal's own echo.
    bool wait_question(int timeout_ms = 5000);
    // Read until the child has ended and the terminal drained; its status.
    int wait_exit(int timeout_ms = 5000);
    const std::string& output() const { return output_; }
    termios settings() const;
    // Wait until the terminal's settings differ from those it started with.
    bool wait_settings_changed(int timeout_ms = 5000);
    // The settings the terminal had when the child started.
    const termios& initial_settings() const { return initial_; }
    int child() const { return pid_; }
    // Close the terminal's master side, as a terminal window closing does.
    void hang_up();

private:
    bool read_some(int timeout_ms);
    void reap();  // note the child's end, without waiting for it

    termios initial_{};
    int master_ = -1;
    int pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string output_;
};

bool same_settings(const termios& a, const termios& b);

// The children of a process, by process id.
std::vector<int> children_of(int pid);

// What a terminal with output processing shows for program text: each LF
// preceded by a CR.
std::string on_terminal(std::string_view text);

}  // namespace harness
