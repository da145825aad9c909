// The terminal's settings, and what a signal must do to them.
//
// While the terminal is in key mode, a signal that ends or stops the process
// would leave the user's shell without echo. The signal owner
// (core/signals.h) runs the callbacks registered here first: before an end
// or a stop they put the settings found at open back; after a continue they
// put key mode back, read the width again (a resize made while the program
// was stopped went to the shell) and, if the program was waiting for keys,
// have the reader draw its row again; on a resize they note the new width.
//
// A callback may run while the program is in the background: under a
// wrapper (sh -c, a script) Ctrl-Z stops the wrapper at once and the user's
// shell takes the terminal back, maybe before the callback runs, and bash's
// `kill %1` on a stopped job continues it in the background to let it end.
// A tcsetattr from the background would get SIGTTOU and stop the program
// inside its handler. So the callbacks change the settings only while the
// program's process group owns the terminal, and with SIGTTOU blocked (by
// the signal owner, which alone changes the signal mask); when the shell
// owns it, its own settings are on the terminal already, and key mode comes
// back at the continue after `fg`.
//
// The callbacks do only async-signal-safe work: tcgetpgrp, getpgrp,
// tcsetattr, the signal owner's SigttouBlocked, write, and sig_atomic_t
// flags. A byte written to a pipe wakes the reader's poll, so that a signal
// that comes just before the poll is not missed. TCSANOW everywhere:
// TCSAFLUSH would throw away keys typed ahead. Every terminal call goes
// through core/system_calls.h, where tests can make the terminal fail.
#include "console/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include "core/signals.h"
#include "core/system_calls.h"

namespace console {
namespace sys = core::sys;
namespace {

int tty = -1;
// The same terminal for reading, without blocking: poll may see a key that
// another reader of the terminal (the shell, while the program was stopped)
// takes before the read, and the read must not then wait for the next key.
int tty_in = -1;
int wake_read = -1;
volatile sig_atomic_t wake_write = -1;
termios found_settings{};
termios key_settings{};

// key_mode_wanted: between enter_key_mode and leave_key_mode.
// key_mode_applied: the terminal may hold the key settings. Set before the
// key settings go on and cleared only after the found ones are back, so that
// a signal at any point in between puts the found settings back.
volatile sig_atomic_t key_mode_wanted = 0;
volatile sig_atomic_t key_mode_applied = 0;
volatile sig_atomic_t waiting_for_keys = 0;
volatile sig_atomic_t redraw_due = 0;
volatile sig_atomic_t resize_due = 0;

void wake_reader() {
    const int fd = wake_write;
    if (fd >= 0 && sys::write(fd, "", 1) < 0) {
        // Full already: the reader wakes anyway.
    }
}

// Runs `change` with SIGTTOU blocked, if the terminal is this program's.
template <class Change> void while_owning_terminal(Change change) {
    const core::signals::SigttouBlocked blocked;
    if (sys::tcgetpgrp(tty) == getpgrp()) change();
}

// Before an end or a stop: the found settings back, if key mode may be on.
void put_found_settings_back() {
    const int saved_errno = errno;
    if (key_mode_applied != 0 && tty >= 0) {
        while_owning_terminal([] { (void)sys::tcsetattr(tty, TCSANOW, &found_settings); });
        key_mode_applied = 0;
    }
    errno = saved_errno;
}

// After a continue: key mode again if the reader wants it, the width read
// again, and the row drawn again if keys are awaited.
void go_on_after_continue() {
    const int saved_errno = errno;
    if (key_mode_wanted != 0 && tty >= 0) {
        while_owning_terminal([] {
            key_mode_applied = 1;
            (void)sys::tcsetattr(tty, TCSANOW, &key_settings);
        });
    }
    resize_due = 1;
    if (waiting_for_keys != 0) redraw_due = 1;
    wake_reader();
    errno = saved_errno;
}

void note_resize() {
    resize_due = 1;
    wake_reader();
}

// At open: a resize, and the width read again after a continue, matter from
// the first character written.
void register_for_the_width() {
    core::signals::after_continue(go_on_after_continue);
    core::signals::on_resize(note_resize);
}

// At the first switch to key mode, before the settings change: until then a
// signal's own effect leaves the terminal as it was found.
void register_for_key_mode() {
    core::signals::before_end(put_found_settings_back);
    core::signals::before_stop(put_found_settings_back);
}

void close_wake_pipe() {
    const int write_end = wake_write;
    wake_write = -1;
    if (write_end >= 0) sys::close(write_end);
    if (wake_read >= 0) sys::close(wake_read);
    wake_read = -1;
}

// The program's own descriptors are never 0, 1 or 2: with a standard
// stream closed, open gives its number, and what was meant for the closed
// stream would reach the terminal. -1 (errno set) when it cannot be moved.
int above_standard_streams(int fd) {
    constexpr int kFirstOwn = 3;
    if (fd < 0 || fd >= kFirstOwn) return fd;
    const int moved = sys::duplicate_from(fd, kFirstOwn);
    const int saved_errno = errno;
    sys::close(fd);
    errno = saved_errno;
    return moved;
}

void open_wake_pipe() {
    int ends[2];
    if (sys::pipe(ends) != 0) return;  // then only EINTR wakes the reader
    wake_read = above_standard_streams(ends[0]);
    wake_write = above_standard_streams(ends[1]);
    if (wake_read < 0 || wake_write < 0) close_wake_pipe();
}

void drain_wake_pipe() {
    char bytes[16];
    while (sys::read(wake_read, bytes, sizeof bytes) > 0) {}
}

}  // namespace

bool open_terminal() {
    if (tty >= 0) return true;
    tty = above_standard_streams(sys::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty < 0) return false;
    if (sys::tcgetattr(tty, &found_settings) != 0) {
        const int saved_errno = errno;
        sys::close(tty);
        tty = -1;
        errno = saved_errno;
        return false;
    }
    tty_in = above_standard_streams(sys::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (tty_in < 0) tty_in = tty;
    key_settings = found_settings;
    key_settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    key_settings.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    key_settings.c_cc[VMIN] = 1;
    key_settings.c_cc[VTIME] = 0;
    open_wake_pipe();
    register_for_the_width();
    return true;
}

bool have_terminal() { return tty >= 0; }

bool write_terminal(const char* data, std::size_t size) { return tty >= 0 && sys::write_all(tty, data, size); }

ReadStatus read_terminal(std::span<unsigned char> buffer, std::size_t& length, int timeout_ms) {
    length = 0;
    if (tty < 0) return ReadStatus::Gone;
    for (;;) {
        pollfd p[2] = {{tty_in, POLLIN, 0}, {wake_read, POLLIN, 0}};
        const int ready = sys::poll(p, wake_read >= 0 ? 2 : 1, timeout_ms);
        if (ready < 0 && errno == EINTR) return ReadStatus::Signal;
        if (ready < 0) return ReadStatus::Gone;
        if (ready == 0) return ReadStatus::Timeout;
        if ((p[1].revents & POLLIN) != 0) {
            drain_wake_pipe();
            return ReadStatus::Signal;
        }
        // More than this many bytes waiting are a paste, not a key or two
        // being typed: they are read in one go. After a read of a paste the
        // next read is taken to be one too, without asking: FIONREAD takes
        // the terminal's settings lock to write, so it waits for the
        // terminal's own work on the input coming in.
        constexpr int kTypedBytes = 16;
        static bool pasting = false;
        pasting = pasting || sys::bytes_waiting(tty_in) > kTypedBytes;
        const ssize_t n = sys::read(tty_in, buffer.data(), pasting ? buffer.size() : 1);
        pasting = n > kTypedBytes;
        if (n > 0) {
            length = static_cast<std::size_t>(n);
            return ReadStatus::Bytes;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;  // EAGAIN: someone else took it
        return ReadStatus::Gone;                                     // 0 or EIO: the terminal hung up or closed
    }
}

void enter_key_mode() {
    if (tty < 0) return;
    register_for_key_mode();
    key_mode_applied = 1;
    key_mode_wanted = 1;
    sys::tcsetattr(tty, TCSANOW, &key_settings);
}

void leave_key_mode() {
    if (tty < 0) return;
    key_mode_wanted = 0;
    sys::tcsetattr(tty, TCSANOW, &found_settings);
    key_mode_applied = 0;
}

void set_waiting_for_keys(bool waiting) { waiting_for_keys = waiting ? 1 : 0; }

bool take_redraw() {
    if (redraw_due == 0) return false;
    redraw_due = 0;
    return true;
}

bool take_resize() {
    if (resize_due == 0) return false;
    resize_due = 0;
    return true;
}

int terminal_columns() { return tty < 0 ? 0 : sys::terminal_columns(tty); }

void close_terminal() {
    if (tty < 0) return;
    leave_key_mode();
    close_wake_pipe();
    if (tty_in != tty) sys::close(tty_in);
    sys::close(tty);
    tty = -1;
    tty_in = -1;
}

}  // namespace console
