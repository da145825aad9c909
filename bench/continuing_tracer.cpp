// continuing_tracer COMMAND [ARG...]: runs COMMAND traced as limwatch traces
// it (seized, every process and thread followed, its execs reported) and
// does nothing at any stop but let it go on. Its time over COMMAND's bare
// run is what being traced costs before a tracer does any work of its own:
// its own start, the fork, the traced exec and the stops the following
// needs. trace_cost runs it beside limwatch.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        kill(getpid(), SIGSTOP);  // until the tracer has seized it
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, WSTOPPED) != child) return 2;
    const long options =
        PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC;
    if (ptrace(PTRACE_SEIZE, child, nullptr, options) != 0) return 2;
    kill(child, SIGCONT);
    int result = 2;
    for (;;) {
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;  // no child left
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == child) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        // An event stop or a group stop is resumed as it is; a signal is
        // delivered.
        const int signo = WSTOPSIG(status);
        const bool event = (status >> 16) != 0;
        const bool deliver = !event && signo != SIGTRAP;
        const auto signal = static_cast<std::uintptr_t>(deliver ? signo : 0);
        // ptrace takes the signal in its data pointer.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(signal));
    }
    return result;
}
