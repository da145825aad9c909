// While the terminal is in key mode, a signal that ends or stops the process
// would leave the user's shell without echo. The handlers below put the
// settings found at open back first, then let the signal take its ordinary
// effect (the process ends with that signal, so the shell reports 128 + n;
// SIGTSTP stops it), and on SIGCONT key mode comes back. tcsetattr and the
// signal calls used here are async-signal-safe. TCSANOW everywhere: TCSAFLUSH
// would throw away keys typed ahead. The handlers call the system directly;
// everything else goes through the system-call table, where tests can make
// the terminal fail.
#include "console/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include "core/system_calls.h"

namespace console {
namespace sys = core::sys;
namespace {

int tty = -1;
termios found_settings{};
termios key_settings{};
volatile sig_atomic_t in_key_mode = 0;

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction previous_actions[sizeof kHandledSignals / sizeof kHandledSignals[0]];

void install_handler(int signo, struct sigaction* previous);

void unblock(int signo) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void on_signal(int signo) {
    const int saved_errno = errno;
    if (in_key_mode != 0) (void)tcsetattr(tty, TCSANOW, &found_settings);
    (void)signal(signo, SIG_DFL);
    unblock(signo);
    (void)raise(signo);  // ends the process, or stops it for SIGTSTP
    // Only SIGTSTP comes back here, on SIGCONT (or at once when the stop is
    // discarded, as for an orphaned process group).
    install_handler(signo, nullptr);
    if (in_key_mode != 0) tcsetattr(tty, TCSANOW, &key_settings);
    errno = saved_errno;
}

void install_handler(int signo, struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction found {};
    sigaction(signo, &action, &found);
    // A signal ignored by whoever started us (nohup, a background job) stays ignored.
    if (found.sa_handler == SIG_IGN) sigaction(signo, &found, nullptr);
    if (previous != nullptr) *previous = found;
}

}  // namespace

bool open_terminal() {
    if (tty >= 0) return true;
    tty = sys::calls.open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return false;
    if (sys::calls.tcgetattr(tty, &found_settings) != 0) {
        sys::calls.close(tty);
        tty = -1;
        return false;
    }
    key_settings = found_settings;
    key_settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    key_settings.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    key_settings.c_cc[VMIN] = 1;
    key_settings.c_cc[VTIME] = 0;
    int i = 0;
    for (int signo : kHandledSignals) install_handler(signo, &previous_actions[i++]);
    return true;
}

bool have_terminal() { return tty >= 0; }

bool write_terminal(const char* data, std::size_t size) { return tty >= 0 && sys::write_all(tty, data, size); }

ReadStatus read_terminal_byte(unsigned char& byte, int timeout_ms) {
    if (tty < 0) return ReadStatus::Gone;
    for (;;) {
        pollfd p{tty, POLLIN, 0};
        const int ready = sys::calls.poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return ReadStatus::Gone;
        if (ready == 0) return ReadStatus::Timeout;
        const ssize_t n = sys::calls.read(tty, &byte, 1);
        if (n == 1) return ReadStatus::Byte;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return ReadStatus::Gone;  // 0 or EIO: the terminal hung up or closed
    }
}

void enter_key_mode() {
    if (tty < 0) return;
    in_key_mode = 1;
    sys::calls.tcsetattr(tty, TCSANOW, &key_settings);
}

void leave_key_mode() {
    if (tty < 0) return;
    sys::calls.tcsetattr(tty, TCSANOW, &found_settings);
    in_key_mode = 0;
}

void close_terminal() {
    if (tty < 0) return;
    leave_key_mode();
    int i = 0;
    for (int signo : kHandledSignals) sigaction(signo, &previous_actions[i++], nullptr);
    sys::calls.close(tty);
    tty = -1;
}

}  // namespace console
