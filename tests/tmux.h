// A real terminal for screen-level tests: a private tmux server whose one
// pane runs a command; the screen is read back row by row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/harness.h"

namespace tmux {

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
    std::string screen() const;           // the rows from the top, trailing blanks trimmed
    std::vector<std::string> rows() const;
    bool wait_screen(std::string_view text, int timeout_ms = 5000) const;
    bool wait_exit(int timeout_ms = 5000) const;  // the command has ended
    // Wait until the pane's terminal is out of line mode (a program reads keys).
    bool wait_key_mode(int timeout_ms = 5000) const;
    int status() const;  // its exit status, as the shell reports it

private:
    std::string tmux(const std::vector<std::string>& args) const;

    harness::TempDir dir_;  // the server's socket, its configuration, the command's status
    std::string socket_;
    std::string status_file_;
};

}  // namespace tmux
