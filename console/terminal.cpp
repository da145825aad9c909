// The terminal's settings and the signals around them.
//
// While the terminal is in key mode, a signal that ends or stops the process
// would leave the user's shell without echo. So every signal whose default
// action ends the process gets a handler, from the first switch to key mode
// on, that puts the settings found at open back and then lets the signal
// take its default effect: the process ends by that signal and the shell
// reports 128 + n. The crash signals are
// among them; a real fault (SIGSEGV, SIGBUS, SIGILL, an integer division)
// ends the process by its signal just the same. A signal ignored by whoever
// started the program (nohup, a background job) stays ignored.
//
// SIGFPE: the float unit's fault delivery takes SIGFPE over after open and
// calls the handler found here directly, from inside its own SIGFPE
// handler, for every SIGFPE that is not an x87 fault. SIGFPE is blocked
// then; the handler unblocks it after raising it, so it ends the process
// there as from anywhere else.
//
// Job control. Ctrl-Z sends SIGTSTP to the whole foreground process group:
// under a wrapper (sh -c, a script) the wrapper stops at once, and the
// user's shell takes the terminal back and puts its own settings on it,
// maybe before the handler here runs. A tcsetattr from the background would
// then get SIGTTOU and stop the program inside its handler; the `fg` that
// continues it would let it go on into its own stop, for good. So the stop
// handler puts the settings back only while its process group still owns
// the terminal, and with SIGTTOU blocked, so that it never stops there; when
// the shell was first, the shell's settings are on the terminal already.
// The shell may even have gone on with the job (fg, SIGCONT) before the
// handler stops the program: a SIGCONT discards a pending stop signal, so
// the handler raises SIGTSTP while it is blocked and lets it through only
// if no SIGCONT has come since the program was last seen going on; one
// that comes after the raise discards it. Either way the program does not
// stop after its job went on. On SIGCONT key mode comes back (from the
// background that tcsetattr stops the program, as job control wants, until
// `fg`) and, if the program was waiting for keys, the dialogue is drawn
// again by the reader.
//
// The handlers do only async-signal-safe work: tcgetpgrp, getpgrp,
// tcsetattr, sigaction, sigprocmask, raise, write, and sig_atomic_t flags.
// A byte written to a pipe wakes the reader's poll, so that a signal that
// comes just before the poll is not missed. TCSANOW everywhere: TCSAFLUSH
// would throw away keys typed ahead. The handlers call the system directly;
// everything else goes through the system-call table, where tests can make
// the terminal fail.
#include "console/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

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
// SIGCONTs handled, and their count when the program was last known to be
// going on, not on its way into a stop: see on_stop.
volatile sig_atomic_t continues = 0;
volatile sig_atomic_t continues_at_rest = 0;

// The signals whose default action ends the process; the real-time signals
// are added at open.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
    SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,  SIGSEGV, SIGBUS,  SIGILL,  SIGTRAP,   SIGABRT, SIGFPE,
};

struct sigaction previous_actions[NSIG];
bool taken[NSIG];
bool key_mode_signals_taken = false;

// For a handler to run on after the stack overflowed.
alignas(16) char signal_stack[64 * 1024];

void wake_reader() {
    const int fd = wake_write;
    if (fd >= 0 && write(fd, "", 1) < 0) {
        // Full already: the reader wakes anyway.
    }
}

void set_mask(int how, int signo) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    sigprocmask(how, &set, nullptr);
}

void set_default(int signo) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

bool owns_terminal() { return tcgetpgrp(tty) == getpgrp(); }

// In a handler: the found settings back, if key mode may be on and the
// terminal is still this program's.
void put_found_settings_back() {
    if (key_mode_applied == 0 || tty < 0) return;
    sigset_t blocked;
    sigset_t was;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTTOU);
    sigprocmask(SIG_BLOCK, &blocked, &was);
    if (owns_terminal()) (void)tcsetattr(tty, TCSANOW, &found_settings);
    sigprocmask(SIG_SETMASK, &was, nullptr);
    key_mode_applied = 0;
}

// In a handler: key mode again, if the reader wants it.
void put_key_mode_back() {
    if (key_mode_wanted == 0 || tty < 0) return;
    key_mode_applied = 1;
    (void)tcsetattr(tty, TCSANOW, &key_settings);
}

void on_ending_signal(int signo) {
    put_found_settings_back();
    set_default(signo);
    (void)raise(signo);  // returns: the signal is blocked while its handler runs
    // cppcheck-suppress unreachableCode
    set_mask(SIG_UNBLOCK, signo);  // it ends the process here
}

void install(int signo, void (*handler)(int), struct sigaction* found) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = signo == SIGSEGV ? SA_ONSTACK : 0;
    sigaction(signo, &action, found);
}

void take(int signo, void (*handler)(int)) {
    struct sigaction found {};
    install(signo, handler, &found);
    // A signal ignored by whoever started us stays ignored.
    if (found.sa_handler == SIG_IGN) {
        sigaction(signo, &found, nullptr);
        return;
    }
    previous_actions[signo] = found;
    taken[signo] = true;
}

void on_stop(int signo) {
    const int saved_errno = errno;
    if (continues != continues_at_rest) {
        // The shell went on with the job (fg) between the stop signal and
        // this handler: stopping now would stop the program for good.
        continues_at_rest = continues;
        errno = saved_errno;
        return;
    }
    put_found_settings_back();
    set_default(signo);
    (void)raise(signo);  // pending while blocked; a SIGCONT from here on discards it
    // cppcheck-suppress unreachableCode
    set_mask(SIG_UNBLOCK, signo);  // the process stops here, and goes on here after SIGCONT
    continues_at_rest = continues;
    install(signo, on_stop, nullptr);
    // A stop may also be discarded (an orphaned process group) and no
    // SIGCONT come.
    put_key_mode_back();
    errno = saved_errno;
}

void on_continue(int /*signo*/) {
    const int saved_errno = errno;
    continues = continues + 1;  // SIGCONT is blocked while this runs
    put_key_mode_back();
    if (waiting_for_keys != 0) redraw_due = 1;
    wake_reader();
    errno = saved_errno;
}

void on_window_change(int /*signo*/) {
    const int saved_errno = errno;
    resize_due = 1;
    wake_reader();
    errno = saved_errno;
}

// At open: SIGFPE, which the fault delivery installed after open passes on
// to the handler it finds, and SIGWINCH, so that the terminal's width is
// known from the first character written.
void take_signals_at_open() {
    take(SIGFPE, on_ending_signal);
    take(SIGWINCH, on_window_change);
}

// The others at the first switch to key mode, before it: until then a
// signal's own effect leaves the terminal as it was found, and the sixty
// signal actions cost a start about a twentieth of its time.
void take_signals_for_key_mode() {
    if (key_mode_signals_taken) return;
    key_mode_signals_taken = true;
    stack_t stack{};
    stack.ss_sp = signal_stack;
    stack.ss_size = sizeof signal_stack;
    sigaltstack(&stack, nullptr);
    for (int signo : kEndingSignals)
        if (signo != SIGFPE) take(signo, on_ending_signal);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) take(signo, on_ending_signal);
    take(SIGTSTP, on_stop);
    take(SIGCONT, on_continue);
}

// Only the signals still held by the handlers here: SIGFPE belongs to the
// fault delivery by then, which gives it back itself.
void give_signals_back() {
    key_mode_signals_taken = false;
    for (int signo = 1; signo < NSIG; ++signo) {
        if (!taken[signo]) continue;
        taken[signo] = false;
        struct sigaction current {};
        sigaction(signo, nullptr, &current);
        const auto handler = current.sa_handler;
        if (handler == on_ending_signal || handler == on_stop || handler == on_continue || handler == on_window_change)
            sigaction(signo, &previous_actions[signo], nullptr);
    }
}

void open_wake_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;  // then only EINTR wakes the reader
    wake_read = ends[0];
    wake_write = ends[1];
}

void close_wake_pipe() {
    const int write_end = wake_write;
    wake_write = -1;
    if (write_end >= 0) close(write_end);
    if (wake_read >= 0) close(wake_read);
    wake_read = -1;
}

void drain_wake_pipe() {
    char bytes[16];
    while (read(wake_read, bytes, sizeof bytes) > 0) {}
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
    tty_in = sys::calls.open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (tty_in < 0) tty_in = tty;
    key_settings = found_settings;
    key_settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    key_settings.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    key_settings.c_cc[VMIN] = 1;
    key_settings.c_cc[VTIME] = 0;
    open_wake_pipe();
    take_signals_at_open();
    return true;
}

bool have_terminal() { return tty >= 0; }

bool write_terminal(const char* data, std::size_t size) { return tty >= 0 && sys::write_all(tty, data, size); }

ReadStatus read_terminal_byte(unsigned char& byte, int timeout_ms) {
    if (tty < 0) return ReadStatus::Gone;
    for (;;) {
        pollfd p[2] = {{tty_in, POLLIN, 0}, {wake_read, POLLIN, 0}};
        const int ready = sys::calls.poll(p, wake_read >= 0 ? 2 : 1, timeout_ms);
        if (ready < 0 && errno == EINTR) return ReadStatus::Signal;
        if (ready < 0) return ReadStatus::Gone;
        if (ready == 0) return ReadStatus::Timeout;
        if ((p[1].revents & POLLIN) != 0) {
            drain_wake_pipe();
            return ReadStatus::Signal;
        }
        const ssize_t n = sys::calls.read(tty_in, &byte, 1);
        if (n == 1) return ReadStatus::Byte;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;  // EAGAIN: someone else took it
        return ReadStatus::Gone;                                     // 0 or EIO: the terminal hung up or closed
    }
}

void enter_key_mode() {
    if (tty < 0) return;
    take_signals_for_key_mode();
    key_mode_applied = 1;
    key_mode_wanted = 1;
    sys::calls.tcsetattr(tty, TCSANOW, &key_settings);
}

void leave_key_mode() {
    if (tty < 0) return;
    key_mode_wanted = 0;
    sys::calls.tcsetattr(tty, TCSANOW, &found_settings);
    key_mode_applied = 0;
}

void set_waiting_for_keys(bool waiting) { waiting_for_keys = waiting ? 1 : 0; }

bool take_redraw() {
    // Not in a handler: whatever SIGCONT came, the program is going on.
    continues_at_rest = continues;
    if (redraw_due == 0) return false;
    redraw_due = 0;
    return true;
}

bool take_resize() {
    if (resize_due == 0) return false;
    resize_due = 0;
    return true;
}

int terminal_columns() {
    winsize size{};
    if (tty < 0 || ioctl(tty, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void close_terminal() {
    if (tty < 0) return;
    leave_key_mode();
    give_signals_back();
    close_wake_pipe();
    if (tty_in != tty) sys::calls.close(tty_in);
    sys::calls.close(tty);
    tty = -1;
    tty_in = -1;
}

}  // namespace console
