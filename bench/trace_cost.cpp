// What limwatch costs a watched program, against the floor a tracer cannot
// go below: the program's bare run plus its stops, each at the price of a
// bare ptrace stop round trip S measured in the same run.
//
//   trace_cost [--runs=N] [--cores=A,B]
//
// Two configurations, each with its own S: one core (limwatch, COMMAND and
// S's tracer and child all on core A) and two cores (limwatch and COMMAND
// free on A and B; S with its tracer on A and its child on B, so that every
// stop's wake-up crosses cores). The rows: numpy's import with the code
// map's cache filled, numpy's import on a first run (an empty cache for
// each traced run), and a program that dlopens 100 small libraries, with
// the same program dlopening none beside it (limwatch's own start and the
// exec's objects, and from the two what one dlopen costs); each run bare
// and under `limwatch --output=/dev/null`, and for information under a
// tracer that only lets it go on at every stop (continuing_tracer), what
// being traced costs before any work of limwatch's. Every round runs every
// row bare, watched and continued, and S, in both configurations, in a
// random order.
// The stops of a row are counted by the tracer's test driver, which runs
// the same tracer, once in each configuration before the rounds.
//
// Every program and library it runs (limwatch, the driver, the fixtures,
// python3 and what its numpy import maps) is synced, evicted and read back
// first, and each command runs once untimed in each configuration, so that
// all run from the page cache as an installed program does. Medians are
// compared with the limits; a row over its limit in either configuration
// makes the benchmark exit 1. Last, the system calls limwatch makes for a
// writer reached and for a load, counted by strace -c on limwatch alone
// (where strace is installed).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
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

const std::string kLimwatch = LIMWATCH_PATH;
const std::string kDriver = TRACE_DRIVER_PATH;
const std::string kFixtures = TRACE_FIXTURES_PATH;
const std::string kContinuingTracer = CONTINUING_TRACER_PATH;
const std::string kPython = "/usr/bin/python3";

using Clock = std::chrono::steady_clock;

void pin(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cores) CPU_SET(static_cast<unsigned>(c), &set);
    (void)sched_setaffinity(0, sizeof set, &set);
}

// S: the mean round trip of `rounds` int3 stops, each answered with
// PTRACE_GETFPREGS and PTRACE_CONT, the tracer on one core and its child
// on another (or the same).
double stop_round_trip_us(int tracer_core, int child_core, int rounds) {
    pin({tracer_core});
    const pid_t child = fork();
    if (child == 0) {
        pin({child_core});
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

// Synced, evicted and read back: the page-cache state every file run here
// is in when its rounds run.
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

// The files numpy's import maps, as its own /proc/self/maps lists them.
std::vector<std::string> numpy_files(const std::string& work) {
    const std::string out = work + "/maps.txt";
    run({"/bin/sh", "-c", kPython + " -c 'import numpy; print(open(\"/proc/self/maps\").read())' > " + out}, {});
    std::vector<std::string> files;
    std::istringstream maps(read_file(out));
    for (std::string line; std::getline(maps, line);) {
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos) files.push_back(line.substr(slash));
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

unsigned long stops_of(const std::string& events) {
    const std::size_t at = events.rfind("stops ");
    return at == std::string::npos ? 0 : std::strtoul(events.c_str() + at + 6, nullptr, 10);
}

struct Config {
    std::string name;
    std::vector<int> cores;
    int child_core = 0;  // S's child; its tracer is on cores[0]
    std::vector<double> s_us;
};

struct Row {
    std::string name;
    std::vector<std::string> command;
    bool first_run = false;  // an empty cache for each watched run
    bool numpy = false;      // numpy's limits: also at most 1.5x bare
    // By configuration.
    std::array<std::vector<double>, 2> bare{}, watched{}, continued{};
    std::array<unsigned long, 2> stops{};
    bool limited = true;  // false: a row that only shows what the others are made of
};

// strace -c's count of every call in its summary ("total" line).
long calls_in(const std::string& summary) {
    const std::size_t total = summary.rfind("total");
    if (total == std::string::npos) return 0;
    const std::size_t start = summary.rfind('\n', total);
    std::istringstream line(summary.substr(start == std::string::npos ? 0 : start + 1));
    double pct = 0;
    double seconds = 0;
    long usecs = 0;
    long calls = 0;
    line >> pct >> seconds >> usecs >> calls;
    return calls;
}

// The system calls limwatch makes for each writer reached and for each
// load: strace -c on limwatch alone (its child is limwatch's to trace, and
// the code map's helper threads are not followed), the difference between
// 2N writers and none, and between N loads and none.
void count_system_calls(const std::string& cache, const std::string& work) {
    if (access("/usr/bin/strace", X_OK) != 0) {
        std::printf("system calls: strace is not installed\n");
        return;
    }
    const std::string out = work + "/strace.txt";
    auto count = [&](const std::vector<std::string>& command) {
        std::vector<std::string> argv = {"/usr/bin/strace", "-c", "-o", out, kLimwatch, "--output=/dev/null"};
        argv.insert(argv.end(), command.begin(), command.end());
        run(argv, {"XDG_CACHE_HOME=" + cache});  // once to fill the cache
        run(argv, {"XDG_CACHE_HOME=" + cache});
        return calls_in(read_file(out));
    };
    const int n = 2000;
    const long writers = count({kFixtures + "/actions", "loop:" + std::to_string(n)});
    const long none = count({kFixtures + "/actions", "loop:0"});
    const long loads = count({kFixtures + "/many_loads", kFixtures + "/small", "100"});
    const long no_load = count({kFixtures + "/many_loads", kFixtures + "/small", "0"});
    std::printf(
        "system calls of limwatch (strace -c on limwatch alone, the cache filled): %.2f a writer reached "
        "(%d writers less none), %.2f a load (100 dlopens less none)\n",
        static_cast<double>(writers - none) / (2.0 * n), 2 * n, static_cast<double>(loads - no_load) / 100.0);
}

std::string load_average() {
    double load[3] = {};
    if (getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    (void)std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 21;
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
    if (core_a < 0 || core_b < 0) {
        (void)std::fprintf(stderr, "trace_cost: needs two cores to run on\n");
        return 2;
    }
    std::printf("load average at the start: %s (%ld cores online)\n", load_average().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN));

    const std::string work = std::filesystem::temp_directory_path() / ("trace_cost." + std::to_string(getpid()));
    std::filesystem::create_directories(work + "/cache");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kFixtures))
        if (entry.is_regular_file()) read_back(entry.path());
    for (const std::string& file : {kLimwatch, kDriver, kContinuingTracer}) read_back(file);
    for (const std::string& file : numpy_files(work)) read_back(file);

    std::array<Config, 2> configs = {Config{"one core", {core_a}, core_a, {}},
                                     Config{"two cores", {core_a, core_b}, core_b, {}}};
    std::vector<Row> rows = {
        {.name = "numpy's import, the cache filled", .command = {kPython, "-c", "import numpy"}, .numpy = true},
        {.name = "numpy's import, a first run", .command = {kPython, "-c", "import numpy"}, .first_run = true},
        {.name = "100 small libraries dlopened", .command = {kFixtures + "/many_loads", kFixtures + "/small", "100"}},
        // limwatch's own start and the exec's objects, which the dlopens
        // row holds too.
        {.name = "the same program, no dlopen",
         .command = {kFixtures + "/many_loads", kFixtures + "/small", "0"},
         .limited = false},
    };
    const std::vector<std::string> base_env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=/"};
    auto env_with_cache = [&](const std::string& cache) {
        std::vector<std::string> e = base_env;
        e.push_back("XDG_CACHE_HOME=" + cache);
        return e;
    };
    auto watched = [&](const Row& row) {
        std::vector<std::string> c = {kLimwatch, "--output=/dev/null", "--"};
        c.insert(c.end(), row.command.begin(), row.command.end());
        return c;
    };
    auto continued = [&](const Row& row) {
        std::vector<std::string> c = {kContinuingTracer};
        c.insert(c.end(), row.command.begin(), row.command.end());
        return c;
    };
    auto driven = [&](const Row& row, const std::string& events) {
        std::vector<std::string> c = {kDriver, "--events=" + events, "--"};
        c.insert(c.end(), row.command.begin(), row.command.end());
        return c;
    };
    // Untimed: every command once in each configuration, bare, watched
    // (filling the cache) and driven, which counts the stops.
    for (std::size_t k = 0; k < configs.size(); ++k) {
        pin(configs[k].cores);
        for (Row& row : rows) {
            run(row.command, base_env);
            run(watched(row), env_with_cache(work + "/cache"));
            run(continued(row), base_env);
            run(driven(row, work + "/events"), env_with_cache(work + "/cache"));
            row.stops[k] = stops_of(read_file(work + "/events"));
        }
    }

    // A job: S in a configuration (row -1), or a row bare, watched or
    // continued.
    enum class Way : std::uint8_t { Bare, Watched, Continued };
    struct Job {
        std::size_t config;
        int row;
        Way way;
    };
    std::random_device seed;
    std::mt19937 order(seed());
    bool failed = false;
    for (int round = 0; round < runs; ++round) {
        std::vector<Job> jobs;
        for (std::size_t k = 0; k < configs.size(); ++k) {
            jobs.push_back({k, -1, Way::Bare});
            for (int r = 0; r < static_cast<int>(rows.size()); ++r)
                for (const Way way : {Way::Bare, Way::Watched, Way::Continued}) jobs.push_back({k, r, way});
        }
        std::shuffle(jobs.begin(), jobs.end(), order);
        for (const Job& job : jobs) {
            Config& config = configs[job.config];
            if (job.row < 0) {
                config.s_us.push_back(stop_round_trip_us(config.cores[0], config.child_core, 2000));
                continue;
            }
            Row& row = rows[static_cast<std::size_t>(job.row)];
            pin(config.cores);
            if (job.way == Way::Bare) {
                const Timed t = run(row.command, base_env);
                failed = failed || t.status != 0;
                row.bare[job.config].push_back(t.ms);
                continue;
            }
            if (job.way == Way::Continued) {
                const Timed t = run(continued(row), base_env);
                failed = failed || t.status != 0;
                row.continued[job.config].push_back(t.ms);
                continue;
            }
            std::string cache = work + "/cache";
            if (row.first_run) {
                cache = work + "/first" + std::to_string(round);
                std::filesystem::create_directories(cache);
            }
            const Timed t = run(watched(row), env_with_cache(cache));
            failed = failed || t.status != 0;
            row.watched[job.config].push_back(t.ms);
            if (row.first_run) std::filesystem::remove_all(cache);
        }
    }
    pin({core_a, core_b});

    bool over = false;
    for (std::size_t k = 0; k < configs.size(); ++k) {
        const Config& config = configs[k];
        const double s = median(config.s_us);
        std::string cores;
        for (const int c : config.cores) cores += (cores.empty() ? "" : ",") + std::to_string(c);
        std::printf("\n%s (cores %s): S, a bare ptrace stop round trip, %.2f us\n", config.name.c_str(), cores.c_str(),
                    s);
        std::printf("%-34s %8s %9s %7s %6s %9s %7s %9s  %s\n", "", "bare ms", "limwatch", "x bare", "stops", "floor ms",
                    "x floor", "continued", "limits");
        for (const Row& row : rows) {
            const double b = median(row.bare[k]);
            const double t = median(row.watched[k]);
            const double floor = b + static_cast<double>(row.stops[k]) * s / 1000.0;
            std::string limits;
            bool row_over = false;
            if (!row.limited) {
                limits = "(no limit)";
            } else if (row.first_run) {
                limits = "<= 2.5x bare";
                row_over = t > 2.5 * b;
            } else if (row.numpy) {
                limits = "<= 1.2x floor, <= 1.5x bare (aim 1.10x bare)";
                row_over = t > 1.2 * floor || t > 1.5 * b;
            } else {
                limits = "<= 1.2x floor";
                row_over = t > 1.2 * floor;
            }
            std::printf("%-34s %8.2f %9.2f %7.3f %6lu %9.2f %7.3f %9.2f  %s%s\n", row.name.c_str(), b, t, t / b,
                        row.stops[k], floor, t / floor, median(row.continued[k]), limits.c_str(),
                        row_over ? "  OVER" : "");
            over = over || row_over;
        }
        // One dlopen: the two rows' difference over the hundred.
        const double bare_load = (median(rows[2].bare[k]) - median(rows[3].bare[k])) * 10.0;
        const double watched_load = (median(rows[2].watched[k]) - median(rows[3].watched[k])) * 10.0;
        const double stops_load = static_cast<double>(rows[2].stops[k] - rows[3].stops[k]) / 100.0;
        std::printf(
            "a dlopen (the two rows' difference over 100): bare %.1f us, under limwatch %.1f us, of which "
            "%.2f stops x S %.1f us\n",
            bare_load, watched_load, stops_load, stops_load * s);
    }
    std::printf(
        "\n(medians of %d rounds, each row bare, under limwatch and continued, and S, in both configurations in a "
        "random order; floor = bare + stops x S of the same configuration; continued: under a tracer that only "
        "lets the command go on, ms)\n",
        runs);
    count_system_calls(work + "/cache", work);
    std::printf("load average at the end: %s\n", load_average().c_str());
    std::filesystem::remove_all(work);
    if (failed) std::printf("a command failed in a timed run\n");
    return over || failed ? 1 : 0;
}
