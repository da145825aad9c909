// What the tracer costs a watched program, against the floor a tracer
// cannot go below: the program's bare run plus its stops, each at the
// price of a bare ptrace stop round trip S measured in the same run.
//
//   trace_cost [--runs=N] [--cores=A,B]
//
// S: a child executes int3 in a loop under a tracer that only reads its
// float registers and continues it, with tracer and child on core A (one
// core) and on A and B (two). Then, interleaved in a random order on cores
// A and B, each round runs bare and traced (the test driver with its
// recording observer): numpy's import with the code map's cache filled, numpy's
// import on a first run (an empty cache), and a program that dlopens 100
// small libraries. Every program and library of this build is written,
// synced, evicted and read back before the rounds, and each command runs
// once untimed, so that all run from the page cache. Medians are compared
// with the limits; a row over its limit makes the benchmark exit 1. Last,
// the system calls the tracer makes for a writer reached, counted by
// strace on the tracer alone (where strace is installed).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kDriver = TRACE_DRIVER_PATH;
const std::string kFixtures = TRACE_FIXTURES_PATH;
const std::string kPython = "/usr/bin/python3";

using Clock = std::chrono::steady_clock;

void pin(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<unsigned>(core), &set);
    (void)sched_setaffinity(0, sizeof set, &set);
}

// S: the mean round trip of `rounds` int3 stops, each answered with
// PTRACE_GETFPREGS and PTRACE_CONT.
double stop_round_trip_us(int tracer_core, int child_core, int rounds) {
    pin(tracer_core);
    const pid_t child = fork();
    if (child == 0) {
        pin(child_core);
        kill(getpid(), SIGSTOP);  // until the tracer has seized it
        for (int i = 0; i < rounds; ++i) asm volatile("int3");
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, WSTOPPED);
    ptrace(PTRACE_SEIZE, child, nullptr, PTRACE_O_EXITKILL);
    kill(child, SIGCONT);
    const auto start = Clock::now();
    int stops = 0;
    for (;;) {
        if (waitpid(child, &status, __WALL) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
        const int signo = WSTOPSIG(status);
        if (signo == SIGTRAP && (status >> 16) == 0) {
            user_fpregs_struct fx{};
            ptrace(PTRACE_GETFPREGS, child, nullptr, &fx);
            ++stops;
            ptrace(PTRACE_CONT, child, nullptr, nullptr);
        } else {
            // ptrace takes the signal in its data pointer.
            void* data =
                reinterpret_cast<void*>(static_cast<std::uintptr_t>(signo));  // NOLINT(performance-no-int-to-ptr)
            ptrace(PTRACE_CONT, child, nullptr, data);
        }
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return stops > 0 ? us / stops : 0;
}

struct Timed {
    double ms = 0;
    int status = -1;
};

Timed run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Written, synced, evicted and read back: the page-cache state every file
// of this build is in when its rounds run.
void read_back(const std::filesystem::path& file) {
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) return;
    fsync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    char buffer[65536];
    while (read(fd, buffer, sizeof buffer) > 0) {}
    close(fd);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned long stops_of(const std::string& events) {
    const std::size_t at = events.rfind("stops ");
    return at == std::string::npos ? 0 : std::strtoul(events.c_str() + at + 6, nullptr, 10);
}

struct Row {
    std::string name;
    std::vector<std::string> command;
    bool first_run = false;  // an empty cache for each traced run
    std::vector<double> bare, traced;
    unsigned long stops = 0;
};

// The system calls the tracer makes for each writer reached: strace -c on
// the driver alone (its child is the driver's to trace), the difference
// between 2N writers and none.
void count_system_calls(const std::string& cache) {
    if (access("/usr/bin/strace", X_OK) != 0) {
        std::printf("system calls a writer: strace is not installed\n");
        return;
    }
    auto count = [&](int n) {
        const std::string out = cache + "/strace.txt";
        run({"/usr/bin/strace", "-c", "-o", out, kDriver, kFixtures + "/actions", "loop:" + std::to_string(n)},
            {"XDG_CACHE_HOME=" + cache});
        const std::string text = read_file(out);
        // "% time  seconds  usecs/call  calls  [errors]  total": its own line.
        const std::size_t total = text.rfind("total");
        if (total == std::string::npos) return 0L;
        const std::size_t start = text.rfind('\n', total);
        std::istringstream line(text.substr(start == std::string::npos ? 0 : start + 1));
        double pct = 0;
        double seconds = 0;
        long usecs = 0;
        long calls = 0;
        line >> pct >> seconds >> usecs >> calls;
        return calls;
    };
    const int n = 2000;
    const long with = count(n);
    const long without = count(0);
    std::printf("system calls a writer reached (strace -c on the tracer, %d writers less none): %.2f\n", 2 * n,
                static_cast<double>(with - without) / (2.0 * n));
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 11;
    int core_a = -1;
    int core_b = -1;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = static_cast<int>(std::strtol(argv[i] + 7, nullptr, 10));
        if (std::strncmp(argv[i], "--cores=", 8) == 0) {
            core_a = static_cast<int>(std::strtol(argv[i] + 8, &end, 10));
            if (*end == ',') core_b = static_cast<int>(std::strtol(end + 1, nullptr, 10));
        }
    }
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int c = 0; c < CPU_SETSIZE && (core_a < 0 || core_b < 0); ++c) {
        if (!CPU_ISSET(static_cast<unsigned>(c), &allowed)) continue;
        if (core_a < 0)
            core_a = c;
        else if (core_b < 0 && c != core_a)
            core_b = c;
    }
    const double s_one = stop_round_trip_us(core_a, core_a, 20000);
    const double s_two = stop_round_trip_us(core_a, core_b, 20000);
    std::printf("S, a bare ptrace stop round trip: %.2f us on one core (%d), %.2f us on two (%d, %d)\n", s_one, core_a,
                s_two, core_a, core_b);
    // The rounds on both cores: the code map decodes on every core it may
    // use, and COMMAND's own threads (OpenBLAS's) have two to run on.
    cpu_set_t both;
    CPU_ZERO(&both);
    CPU_SET(static_cast<unsigned>(core_a), &both);
    CPU_SET(static_cast<unsigned>(core_b), &both);
    (void)sched_setaffinity(0, sizeof both, &both);

    const std::string work = std::filesystem::temp_directory_path() / ("trace_cost." + std::to_string(getpid()));
    std::filesystem::create_directories(work + "/cache");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kFixtures))
        if (entry.is_regular_file()) read_back(entry.path());
    read_back(kDriver);

    std::vector<Row> rows = {
        {"numpy's import, the cache filled", {kPython, "-c", "import numpy"}, false, {}, {}, 0},
        {"numpy's import, a first run", {kPython, "-c", "import numpy"}, true, {}, {}, 0},
        {"100 small libraries dlopened", {kFixtures + "/many_loads", kFixtures + "/small", "100"}, false, {}, {}, 0},
    };
    const std::vector<std::string> base_env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=/"};
    auto env_with_cache = [&](const std::string& cache) {
        std::vector<std::string> e = base_env;
        e.push_back("XDG_CACHE_HOME=" + cache);
        return e;
    };
    auto traced_command = [&](const Row& row, const std::string& events) {
        std::vector<std::string> c = {kDriver, "--events=" + events};
        c.insert(c.end(), row.command.begin(), row.command.end());
        return c;
    };
    // Untimed: every command once, bare and traced, filling the cache.
    for (Row& row : rows) {
        run(row.command, base_env);
        run(traced_command(row, work + "/events"), env_with_cache(work + "/cache"));
        row.stops = stops_of(read_file(work + "/events"));
    }
    std::random_device seed;
    std::mt19937 order(seed());
    for (int round = 0; round < runs; ++round) {
        std::vector<std::pair<int, bool>> jobs;
        for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
            jobs.emplace_back(r, false);
            jobs.emplace_back(r, true);
        }
        std::shuffle(jobs.begin(), jobs.end(), order);
        for (const auto& [r, traced] : jobs) {
            Row& row = rows[static_cast<std::size_t>(r)];
            if (!traced) {
                row.bare.push_back(run(row.command, base_env).ms);
                continue;
            }
            std::string cache = work + "/cache";
            if (row.first_run) {
                cache = work + "/first" + std::to_string(round);
                std::filesystem::create_directories(cache);
            }
            row.traced.push_back(run(traced_command(row, work + "/events"), env_with_cache(cache)).ms);
            if (row.first_run) std::filesystem::remove_all(cache);
        }
    }
    bool over = false;
    std::printf("\n%-36s %9s %9s %7s %7s %10s %s\n", "", "bare ms", "traced", "ratio", "stops", "floor ms", "limits");
    for (const Row& row : rows) {
        const double b = median(row.bare);
        const double t = median(row.traced);
        const double floor = b + static_cast<double>(row.stops) * s_one / 1000.0;
        std::string limits;
        bool row_over = false;
        if (row.name.find("first") != std::string::npos) {
            limits = "<= 2.5x bare";
            row_over = t > 2.5 * b;
        } else if (row.name.find("numpy") != std::string::npos) {
            limits = "<= 1.2x floor (" + std::to_string(t / floor).substr(0, 4) + "), <= 1.5x bare";
            row_over = t > 1.2 * floor || t > 1.5 * b;
        } else {
            limits = "<= 1.2x floor (" + std::to_string(t / floor).substr(0, 4) + ")";
            row_over = t > 1.2 * floor;
        }
        std::printf("%-36s %9.2f %9.2f %7.3f %7lu %10.2f %s%s\n", row.name.c_str(), b, t, t / b, row.stops, floor,
                    limits.c_str(), row_over ? "  OVER" : "");
        over = over || row_over;
    }
    std::printf("(medians of %d interleaved rounds on cores %d and %d; floor = bare + stops x S on one core)\n", runs,
                core_a, core_b);
    count_system_calls(work + "/cache");
    std::filesystem::remove_all(work);
    return over ? 1 : 0;
}
