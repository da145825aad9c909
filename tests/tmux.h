// A real terminal for screen-level tests: a private tmux server whose one
// pane runs a command; the screen is read back row by row.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/harness.h"

// A test that needs tmux starts with this: where tmux was not found at
// configure time, the test is skipped with a message.
#define SKIP_WITHOUT_TMUX() \
    if (!tmux::available()) GTEST_SKIP() << "tmux is not installed"

namespace tmux {

bool available();

class Session {
public:
    // Runs `command` (a shell command line) in a pane of the given size. When
    // `shell` is set, an interactive bash runs instead and `command` is ignored.
    explicit Session(const std::string& command, int columns = 80, int rows = 25, bool shell = false);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void type(std::string_view literal);  // keys as typed text
    void key(const std::string& name);    // a named key: Enter, Escape, C-z, ...
    void bytes(std::string_view raw);     // raw bytes, as some terminal sends them
    std::string screen() const;           // the rows from the top, trailing blanks trimmed
    std::vector<std::string> rows() const;
    std::vector<std::string> visible_rows() const;  // the rows on screen now, without those scrolled off
    bool wait_screen(std::string_view text, int timeout_ms = 5000) const;
    // Wait until `condition` holds for the visible rows.
    bool wait_rows(const std::function<bool(const std::vector<std::string>&)>& condition, int timeout_ms = 5000) const;
    std::string cursor() const;  // "x,y" on the visible rows
    // Resize the pane and wait until its terminal has the new size (and the
    // program in it has been sent SIGWINCH).
    bool resize(int columns, int rows);
    int pane_pid() const;                         // the process the pane runs: the shell, or the command's
    bool wait_exit(int timeout_ms = 5000) const;  // the command has ended
    // Wait until the pane's terminal is out of line mode (a program reads keys).
    bool wait_key_mode(int timeout_ms = 5000) const;
    // limpick shows its question and reads keys.
    bool wait_question(int timeout_ms = 5000) const;
    int status() const;  // its exit status, as the shell reports it

    std::string pane_tty() const;

private:
    std::string tmux(const std::vector<std::string>& args) const;

    harness::TempDir dir_;  // the server's socket, its configuration, the command's status
    std::string socket_;
    std::string status_file_;
};

}  // namespace tmux
