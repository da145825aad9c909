// trace_driver [--restore] [--events=FILE] COMMAND [ARG...]: runs COMMAND
// under the tracer with the recording observer, its events into FILE, and
// ends as limwatch does: COMMAND's status (128 + n for signal n), 125 with
// one line where the kernel refuses to trace, 126 or 127 where COMMAND
// cannot be run or is not found.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/recording_observer.h"
#include "watch/executable.h"
#include "watch/trace.h"

int main(int argc, char** argv) {
    bool restore = false;
    const char* events = "/dev/null";
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        if (std::strcmp(argv[first], "--restore") == 0)
            restore = true;
        else if (std::strncmp(argv[first], "--events=", 9) == 0)
            events = argv[first] + 9;
        else if (std::strcmp(argv[first], "--") == 0) {
            ++first;
            break;
        }
    }
    if (first >= argc) {
        (void)std::fputs("usage: trace_driver [--restore] [--events=FILE] COMMAND [ARG...]\n", stderr);
        return 125;
    }
    const int fd = fcntl(open(events, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return 125;
    int error = 0;
    watch::TraceRequest request;
    request.argv.assign(argv + first, argv + argc);
    request.file = watch::find_command(request.argv[0], error);
    request.restore = restore;
    if (request.file.empty()) {
        (void)std::fprintf(stderr, "trace_driver: '%s': %s\n", argv[first], std::strerror(error));
        return error == ENOENT ? 127 : 126;
    }
    tests::RecordingObserver observer(fd);
    const watch::TraceOutcome out = watch::run_traced(request, observer);
    const std::string stops = "stops " + std::to_string(out.stops) + "\n";
    (void)!write(fd, stops.data(), stops.size());
    switch (out.end) {
    case watch::TraceOutcome::End::Ran:
        return WIFSIGNALED(out.status) ? 128 + WTERMSIG(out.status) : WEXITSTATUS(out.status);
    case watch::TraceOutcome::End::ExecFailed:
        (void)std::fprintf(stderr, "trace_driver: '%s': %s\n", argv[first], std::strerror(out.exec_error));
        return out.exec_error == ENOENT ? 127 : 126;
    case watch::TraceOutcome::End::CannotTrace:
    case watch::TraceOutcome::End::Failed:
        (void)std::fprintf(stderr, "trace_driver: %s\n", out.error.c_str());
        return 125;
    }
    return 125;
}
