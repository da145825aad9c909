/*
 * Runs a command with the preload in its environment and collects the datagrams its processes
 * send, and separately runs a probe process and parses what it prints. For a watched run, a
 * private folder and a bound socket must exist before the fork, because the child's environment
 * names the socket. A close-on-exec pipe then tells a failed exec from a started program, and a
 * loop feeds the Collector until the child ends. Global copies of the folder and socket paths let
 * a signal callback remove them. Failures come back in the outcome or result structures.
 */
#include "watch/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/signals.h"
#include "watch/record.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace watch {
namespace {

// The private folder and its socket, for the callback that removes them
// when a signal ends limwatch: fixed storage, written before the callback
// is registered.
char g_folder[256];
// Room for the longest g_folder, 255 characters, plus "/socket" and the terminator: 263 bytes.
char g_socket_path[300];
pid_t g_owner = 0;

// Uses only calls that are allowed in a signal handler. The socket goes first because rmdir
// refuses a folder that is not empty, and errno is kept for the code that was interrupted.
void remove_folder_at_signal() {
    if (getpid() != g_owner) return;  // a child between fork and exec
    const int saved = errno;
    (void)unlink(g_socket_path);
    (void)rmdir(g_folder);
    errno = saved;
}

// A descriptor of limwatch's own: closed on exec and never 0, 1 or 2, which
// belong to COMMAND even when closed.
int above_standard(int fd) {
    // A failed call's -1 passes straight through, so callers can wrap the call and test the result
    // once.
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    // Takes the lowest free descriptor from 3 up.
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return high;
}

// Builds the null-terminated array execve expects. The pointers borrow from the strings, so the
// vector must outlive the result and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// limwatch's environment with the preload in front of any LD_PRELOAD and
// the one variable of its own. Without a preload (no library of the
// program's class), the program's own LD_PRELOAD stays as it was.
std::vector<std::string> watched_environment(const RunSetup& setup, const std::string& socket_path) {
    std::vector<std::string> env;
    std::string preload = setup.preload;
    const std::string variable = std::string(record::kVariable) + "=";
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // An inherited value of limwatch's own variable is dropped, with or without a preload, so
        // a nested run does not report to the outer socket.
        if (entry.starts_with(variable)) continue;
        // "LD_PRELOAD=" is 11 characters: an entry of just that length has no value and adds no
        // stray colon. With p.so as the preload and a.so inherited, the result is
        // LD_PRELOAD=p.so:a.so.
        if (setup.preload.empty() || !entry.starts_with("LD_PRELOAD="))
            env.emplace_back(entry);
        else if (entry.size() > 11)
            preload += ":" + std::string(entry.substr(11));
    }
    if (setup.preload.empty()) return env;
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back(variable + (setup.restore ? record::kRestoreMode : record::kWatchMode) + ":" + socket_path);
    return env;
}

// Takes every datagram now queued and returns without blocking once recv fails, normally because
// the queue is empty.
void drain(int socket, Collector& collector) {
    // The extra byte lets a datagram over the limit show as longer than kMaxSize instead of being
    // cut to a permitted length.
    static char buffer[record::kMaxSize + 1];
    for (;;) {
        const ssize_t n = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        collector.take(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
}

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL, signal 9, gives 137.
int decoded_status(int wstatus) { return WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus); }

}  // namespace

RunOutcome run_watched(const RunSetup& setup) {
    RunOutcome out;
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset and falls back to /tmp.
    const std::string folder_template =
        std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/limwatch.XXXXXX";
    if (folder_template.size() >= sizeof g_folder) {
        out.setup_failed = true;
        out.setup_error = "TMPDIR: the folder's name is too long";
        return out;
    }
    std::strcpy(g_folder, folder_template.c_str());
    // mkdtemp replaces the X's in g_folder itself, so the socket path can be built only
    // afterwards. The folder is open to its owner alone.
    if (mkdtemp(g_folder) == nullptr) {
        out.setup_failed = true;
        out.setup_error = std::string(folder_template) + ": " + std::strerror(errno);
        return out;
    }
    const std::string socket_path = std::string(g_folder) + "/socket";
    std::strcpy(g_socket_path, socket_path.c_str());
    // Set before the callback is registered, since the callback compares against it.
    g_owner = getpid();
    core::signals::before_end(remove_folder_at_signal);

    const int socket = above_standard(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, g_socket_path);
    if (socket < 0 || bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        out.setup_failed = true;
        out.setup_error = socket_path + ": " + std::strerror(errno);
        if (socket >= 0) close(socket);
        rmdir(g_folder);
        return out;
    }

    // The strings and pointer arrays are made before the fork and stay in this frame, so the child
    // only has to use them.
    std::vector<std::string> env = watched_environment(setup, socket_path);
    std::vector<std::string> args = setup.argv;
    std::vector<char*> envp = pointers(env);
    std::vector<char*> argv = pointers(args);
    int exec_report[2] = {-1, -1};  // as they stay where the pipe cannot be made
    // Close-on-exec makes the pipe a signal: a successful exec closes the child's write end and
    // the parent reads end of file, while a failed one sends errno as an int.
    if (pipe2(exec_report, O_CLOEXEC) != 0) {
        out.setup_failed = true;
        out.setup_error = std::string("pipe: ") + std::strerror(errno);
    }
    exec_report[0] = above_standard(exec_report[0]);
    exec_report[1] = above_standard(exec_report[1]);
    // Ctrl-C and Ctrl-\ reach COMMAND too, which decides what they do;
    // limwatch waits for its end and reports as after any other.
    const core::signals::InterruptsLeftToChild interrupts;
    // A pipe failure skips the fork but still goes on to the common cleanup at the end.
    const pid_t pid = out.setup_failed ? -1 : fork();
    if (pid == 0) {
        interrupts.put_back();
        execve(setup.file.c_str(), argv.data(), envp.data());
        const int error = errno;
        (void)!write(exec_report[1], &error, sizeof error);
        // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
        // copied from limwatch.
        _exit(127);
    }
    if (pid < 0 && !out.setup_failed) {
        out.setup_failed = true;
        out.setup_error = std::string("fork: ") + std::strerror(errno);
    }
    if (!out.setup_failed) {
        // While the parent held its own write end, the read below would never see end of file.
        close(exec_report[1]);
        int error = 0;
        ssize_t n = 0;
        do n = read(exec_report[0], &error, sizeof error);
        while (n < 0 && errno == EINTR);
        close(exec_report[0]);
        out.pid = pid;
        Collector collector;
        if (n == static_cast<ssize_t>(sizeof error)) {
            out.exec_error = error;
            int wstatus = 0;
            // The child is already exiting with 127; this only reaps it, and exec_error carries
            // the reason.
            while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
        } else {
            out.started = true;
            // The child's end shows on a process descriptor, polled with the
            // socket; where the kernel has none, the wait is polled.
            const int child = above_standard(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
            int wstatus = 0;
            for (;;) {
                pollfd fds[2] = {{socket, POLLIN, 0}, {child, POLLIN, 0}};
                // With a process descriptor the poll can wait without limit. Without one it wakes
                // at least every 20 ms so that waitpid is tried again.
                const int ready = poll(fds, child >= 0 ? 2 : 1, child >= 0 ? -1 : 20);
                if (ready < 0 && errno != EINTR) break;
                // Drains whatever woke the poll, so records do not pile up while the child lives.
                drain(socket, collector);
                const pid_t ended = waitpid(pid, &wstatus, WNOHANG);
                if (ended == pid) break;
                if (ended < 0 && errno != EINTR) break;
            }
            if (child >= 0) close(child);
            // Catches records sent between the last drain and the child's end; they stay queued
            // after the sender is gone. Processes that outlive the command are not followed past
            // this point.
            drain(socket, collector);
            out.status = decoded_status(wstatus);
        }
        out.watched = collector.watched();
    }
    close(socket);
    unlink(g_socket_path);
    rmdir(g_folder);
    return out;
}

// Reads tab-separated lines in any order and skips those with an unknown first word. The last line
// may lack its newline, and a repeated state line replaces the earlier one.
ProbeResult parse_probe_output(const std::string& output) {
    ProbeResult r;
    std::size_t start = 0;
    bool have_before = false;
    bool have_after = false;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string_view line(output.data() + start, end - start);
        start = end + 1;
        auto state = [&line](FloatState& s) {
            // "<word>\t<x87>\t<mxcsr>" with four hex digits each
            const std::size_t tab = line.find('\t');
            // In "before\t037f\t1f80" the first tab is at 6, the second at 11 and the length is
            // 16, which fits tab + 5 and tab + 10.
            if (tab == std::string_view::npos || line.size() != tab + 10 || line[tab + 5] != '\t') return false;
            const char* p = line.data() + tab + 1;
            // Checking where parsing stopped requires all four characters to be hex digits: "03zf"
            // stops after two and is rejected.
            return std::from_chars(p, p + 4, s.x87_control, 16).ptr == p + 4 &&
                   std::from_chars(p + 5, p + 9, s.mxcsr, 16).ptr == p + 9;
        };
        if (line.starts_with("before\t"))
            have_before = state(r.before);
        else if (line.starts_with("after\t"))
            have_after = state(r.after);
        else if (line.starts_with("added\t"))
            r.added.emplace_back(line.substr(6));
        else if (line.starts_with("error\t"))
            r.error = line.substr(6);
    }
    // Both states are needed: a probe that dies during the load leaves "before" without "after"
    // and counts as not loaded.
    r.loaded = have_before && have_after && r.error.empty();
    if (!r.loaded && r.error.empty()) r.error = "the probe gave no state";
    return r;
}

ProbeResult run_probe(const std::string& probe, const std::string& object) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {false, std::string("pipe: ") + std::strerror(errno), {}, {}, {}};
    // Without this, a pipe end numbered 0 would be overwritten by the child's first dup2 before it
    // became standard output.
    ends[0] = above_standard(ends[0]);
    ends[1] = above_standard(ends[1]);
    std::vector<std::string> args = {probe, object};
    std::vector<char*> argv = pointers(args);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        // dup2 clears close-on-exec on the copy, so standard output survives the exec while the
        // original pipe end closes.
        dup2(ends[1], STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execve(probe.c_str(), argv.data(), environ);
        _exit(127);
    }
    close(ends[1]);
    std::string output;
    char buffer[4096];
    // The output is read to its end before waiting: a probe that filled the pipe would otherwise
    // block in write while limwatch waited for it to exit.
    for (;;) {
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    if (pid < 0) return {false, std::string("fork: ") + std::strerror(errno), {}, {}, {}};
    int wstatus = 0;
    // Only reaps the probe. Its exit status is not used, so a failed exec shows up as missing
    // state lines.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    return parse_probe_output(output);
}

}  // namespace watch
