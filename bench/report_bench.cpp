// limreport's whole run against its floor: the start of an empty static C
// program plus the bare loops of every search the run makes, both in the
// same iteration of the floor. Both children are started the same way.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <string>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

void report_bare_loops();  // search_bench.cpp

namespace {

// posix_spawn with the standard streams on /dev/null; the exit status.
int run(const char* const* argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): posix_spawn's argv is not const, nor written
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    pid_t reaped = -1;
    do reaped = waitpid(pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    return reaped < 0 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
}

void BM_limreport_run(benchmark::State& state) {
    const char* const argv[] = {LIMREPORT_PATH, "--json", nullptr};
    for (auto _ : state) {
        const int status = run(argv);
        if (status != 0) {
            state.SkipWithError(("ended with status " + std::to_string(status)).c_str());
            break;
        }
    }
}

void BM_limreport_floor(benchmark::State& state) {
    const char* const argv[] = {EMPTY_STATIC_PATH, nullptr};
    for (auto _ : state) {
        if (run(argv) != 0) {
            state.SkipWithError("the empty program failed");
            break;
        }
        report_bare_loops();
    }
}

BENCHMARK(BM_limreport_run)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_limreport_floor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
