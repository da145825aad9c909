/*
 * Drives a private tmux server by running the tmux program, which reaches it through a socket in
 * the session's temporary directory. The constructor starts the server and its one pane; input
 * goes in with send-keys, and the screen comes back as the text capture-pane prints. The wait
 * functions poll the screen, the terminal's settings or the status file until a condition holds or
 * time runs out. The command's exit status travels through that file, so status() has a value to
 * read once wait_exit() has returned true.
 */
#include "tests/tmux.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/harness.h"

namespace tmux {
namespace {

// The condition is tried before the clock is read, so it runs at least once even with a timeout of
// 0, and once more after the sleep that crosses the deadline.
bool poll_until(int timeout_ms, auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool available() { return TMUX_PATH[0] != '\0'; }

Session::Session(const std::string& command, int columns, int rows, bool shell) {
    if (!available()) {
        ADD_FAILURE() << "tmux is not installed: a test that needs it starts with SKIP_WITHOUT_TMUX()";
        return;
    }
    socket_ = dir_.path("tmux.sock");
    status_file_ = dir_.path("status");
    const std::string config = dir_.path("tmux.conf");
    // remain-on-exit keeps the pane readable after its command ends, the status line would take a
    // row from it, and escape-time 0 stops tmux from holding back an Escape. The unnamed stream
    // closes at the end of this statement, so the file is complete before tmux reads it.
    std::ofstream(config) << "set -g remain-on-exit on\nset -g status off\nset -g escape-time 0\n";
    // The status is written under another name and then renamed, so a reader that sees
    // status_file_ finds the number already in it.
    const std::string run =
        shell ? "exec bash --norc --noprofile -i"
              : command + "; echo $? > " + status_file_ + ".tmp; mv " + status_file_ + ".tmp " + status_file_;
    tmux({"-f", config, "new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), run});
}

// The body runs before dir_ is destroyed, while the socket that kill-server needs still exists.
Session::~Session() {
    if (available()) tmux({"kill-server"});
}

std::string Session::tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {TMUX_PATH, "-S", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(argv).out;
}

// With -l the text "Enter" is typed as five letters instead of pressing the key; -- lets the text
// begin with a dash.
void Session::type(std::string_view literal) { tmux({"send-keys", "-l", "--", std::string(literal)}); }
void Session::key(const std::string& name) { tmux({"send-keys", name}); }

void Session::bytes(std::string_view raw) {
    std::vector<std::string> args = {"send-keys", "-H"};
    for (char byte : raw) {
        // Two digits and the terminating null. Without the unsigned cast, a byte such as 0xE9
        // could be sign-extended to ffffffe9 and cut to "ff".
        char hex[3];
        (void)std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(byte));
        args.emplace_back(hex);
    }
    tmux(args);
}

std::vector<std::string> Session::visible_rows() const {
    std::vector<std::string> result;
    std::istringstream in(tmux({"capture-pane", "-p"}));
    for (std::string row; std::getline(in, row);) result.push_back(row);
    return result;
}

bool Session::wait_rows(const std::function<bool(const std::vector<std::string>&)>& condition, int timeout_ms) const {
    return poll_until(timeout_ms, [&] { return condition(visible_rows()); });
}

std::string Session::cursor() const {
    std::string at = tmux({"display-message", "-p", "#{cursor_x},#{cursor_y}"});
    while (!at.empty() && at.back() == '\n') at.pop_back();
    return at;
}

bool Session::resize(int columns, int rows) {
    tmux({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)});
    // stty prints rows before columns: 80 columns by 25 rows reads "25 80".
    const std::string size = std::to_string(rows) + " " + std::to_string(columns) + "\n";
    return poll_until(5000, [&] { return harness::run({"/bin/stty", "-F", pane_tty(), "size"}).out == size; });
}

std::string Session::pane_tty() const {
    std::string tty = tmux({"display-message", "-p", "#{pane_tty}"});
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    return tty;
}

// The leading 0 turns empty output into 0, where stoi would throw; "0123" is still read as decimal
// 123.
int Session::pane_pid() const { return std::stoi("0" + tmux({"display-message", "-p", "#{pane_pid}"})); }
// From the first row ever written: when the command ends, tmux adds a "Pane is
// dead" row at the bottom, scrolling the screen up by one.
std::string Session::screen() const { return tmux({"capture-pane", "-p", "-S", "-"}); }

std::vector<std::string> Session::rows() const {
    std::vector<std::string> result;
    std::istringstream in(screen());
    for (std::string row; std::getline(in, row);) result.push_back(row);
    return result;
}

bool Session::wait_screen(std::string_view text, int timeout_ms) const {
    return poll_until(timeout_ms, [&] { return screen().find(text) != std::string::npos; });
}

bool Session::wait_exit(int timeout_ms) const {
    return poll_until(timeout_ms, [&] { return access(status_file_.c_str(), F_OK) == 0; });
}

// The text on screen does not prove that line mode is off, so both are awaited. Each wait has the
// full timeout, so the call can last twice timeout_ms.
bool Session::wait_question(int timeout_ms) const {
    return wait_screen("Extended=3):", timeout_ms) && wait_key_mode(timeout_ms);
}

bool Session::wait_key_mode(int timeout_ms) const {
    const std::string tty = pane_tty();
    return poll_until(timeout_ms, [&] {
        const std::string settings = harness::run({"/bin/stty", "-F", tty, "-a"}).out;
        // stty writes "icanon" when line mode is on and "-icanon" when it is off, so the dash
        // decides.
        return settings.find("-icanon") != std::string::npos;
    });
}

int Session::status() const {
    // Stays -1 while the file is missing, since reading from a stream that did not open leaves the
    // variable untouched.
    int status = -1;
    std::ifstream(status_file_) >> status;
    return status;
}

}  // namespace tmux
