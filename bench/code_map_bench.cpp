// What the code map and limwatch --scan cost, measured on this machine's
// own objects (not a test: run it by hand, pinned with taskset; every core
// it may run on is used):
//
//   code_map_bench [ROUNDS]
//
// 1. The objects of Debian's `python3 -c 'import numpy'` (as /proc/PID/maps
//    lists them): the decoder alone (one thread, no cache), a first run
//    (every core, an empty cache) and a run from the cache filled, each as
//    MB of code a second; with the candidates, the bytes decoded and the
//    writers found.
// 2. limwatch --scan of /usr/lib/x86_64-linux-gnu against a plain read of
//    the same files in the same run (cat of every file to /dev/null, one cat
//    a core, the files shared out by size), page cache warm, the three
//    interleaved in each round: a first scan (an empty cache) and a scan
//    from the cache it filled. Limit: 2x the read for each; over it, the
//    benchmark exits with status 1.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "watch/candidate_scan.h"
#include "watch/code_map.h"
#include "watch/elf_file.h"
#include "watch/work_pool.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs argv with `env` added; its standard output, and its status in `status`.
std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& status,
                bool quiet = true) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
        }
        close(out[0]);
        close(out[1]);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return text;
}

// The objects numpy's import maps, as /proc/self/maps of that python says.
std::vector<std::string> numpy_objects() {
    int status = 0;
    const std::string maps = run(
        {"/usr/bin/python3", "-c", "import numpy, sys; sys.stdout.write(open('/proc/self/maps').read())"}, {}, status);
    std::vector<std::string> objects;
    std::set<std::string> seen;
    std::istringstream in(maps);
    for (std::string line; std::getline(in, line);) {
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (seen.insert(path).second && fs::is_regular_file(path)) objects.push_back(path);
    }
    return objects;
}

struct Totals {
    std::uint64_t objects = 0, code = 0, decoded = 0, writers = 0;
};

Totals totals(const std::vector<watch::MapResult>& maps) {
    Totals t;
    for (const watch::MapResult& m : maps) {
        if (!m.map) continue;
        ++t.objects;
        t.code += m.map->code_bytes;
        t.decoded += m.map->decoded_bytes;
        t.writers += m.map->writers.size();
    }
    return t;
}

std::uint64_t candidates(const std::vector<std::string>& paths) {
    std::uint64_t n = 0;
    for (const std::string& p : paths) {
        watch::MapProblem problem = watch::MapProblem::None;
        std::string error;
        const std::unique_ptr<watch::ElfFile> f = watch::ElfFile::open(p, problem, error);
        if (!f || !f->map_image(error)) continue;
        for (const watch::CodeRange& c : f->code())
            for (const watch::Candidate& k : watch::find_candidates(c.bytes, f->code32()))
                n += k.kind == watch::CandidateKind::Writer;
    }
    return n;
}

// A fresh folder for a cache, removed with what it holds.
struct CacheFolder {
    CacheFolder() {
        std::string pattern = (fs::temp_directory_path() / "code-map-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~CacheFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    CacheFolder(const CacheFolder&) = delete;
    CacheFolder& operator=(const CacheFolder&) = delete;
    std::string path;
};

void numpy_rows(int rounds) {
    const std::vector<std::string> objects = numpy_objects();
    if (objects.empty()) {
        std::printf("numpy: python3 with numpy not found; left out\n");
        return;
    }
    std::vector<double> alone;
    std::vector<double> first;
    std::vector<double> kept;
    Totals t;
    for (int r = 0; r < rounds; ++r) {
        Clock::time_point start = Clock::now();
        t = totals(watch::map_code(objects, {1, false}));
        alone.push_back(since(start));

        const CacheFolder cache;
        setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
        start = Clock::now();
        (void)watch::map_code(objects);
        first.push_back(since(start));
        start = Clock::now();
        (void)watch::map_code(objects);
        kept.push_back(since(start));
        unsetenv("XDG_CACHE_HOME");
    }
    const double mb = static_cast<double>(t.code) / 1e6;
    std::printf(
        "numpy's import: %llu objects (of %zu files mapped), %.1f MB of code, %llu writer candidates, "
        "%.1f MB decoded, %llu writers\n",
        static_cast<unsigned long long>(t.objects), objects.size(), mb,
        static_cast<unsigned long long>(candidates(objects)), static_cast<double>(t.decoded) / 1e6,
        static_cast<unsigned long long>(t.writers));
    std::printf("| run | median of %d | MB of code a second |\n|---|---|---|\n", rounds);
    std::printf("| the decoder alone (1 thread, no cache) | %.1f ms | %.0f |\n", median(alone) * 1e3,
                mb / median(alone));
    std::printf("| first run (%u threads, empty cache) | %.1f ms | %.0f |\n", watch::WorkPool::cores(),
                median(first) * 1e3, mb / median(first));
    std::printf("| from the cache (%u threads) | %.1f ms | %.0f |\n\n", watch::WorkPool::cores(), median(kept) * 1e3,
                mb / median(kept));
}

// The files of a tree (regular, links not followed) shared out among
// `cores` cats by size, largest first to the least loaded.
std::vector<std::vector<std::string>> shares(const std::string& tree, unsigned cores, std::uint64_t& bytes) {
    std::vector<std::pair<std::uint64_t, std::string>> files;
    for (const fs::directory_entry& e :
         fs::recursive_directory_iterator(tree, fs::directory_options::skip_permission_denied))
        if (e.is_regular_file() && !e.is_symlink()) files.emplace_back(e.file_size(), e.path());
    std::sort(files.rbegin(), files.rend());
    std::vector<std::vector<std::string>> out(cores);
    std::vector<std::uint64_t> load(cores, 0);
    bytes = 0;
    for (const auto& [size, path] : files) {
        const std::size_t least = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        out[least].push_back(path);
        load[least] += size;
        bytes += size;
    }
    return out;
}

double read_all(const std::vector<std::vector<std::string>>& groups) {
    const Clock::time_point start = Clock::now();
    std::vector<pid_t> children;
    for (const std::vector<std::string>& g : groups) {
        if (g.empty()) continue;
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            std::vector<char*> args{const_cast<char*>("/bin/cat")};
            for (const std::string& f : g) args.push_back(const_cast<char*>(f.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) waitpid(pid, nullptr, 0);
    return since(start);
}

bool scan_rows(int rounds) {
    const std::string tree = "/usr/lib/x86_64-linux-gnu";
    const unsigned cores = watch::WorkPool::cores();
    std::uint64_t bytes = 0;
    const std::vector<std::vector<std::string>> groups = shares(tree, cores, bytes);
    (void)read_all(groups);  // the page cache warm
    std::vector<double> read;
    std::vector<double> first;
    std::vector<double> kept;
    std::string report;
    for (int r = 0; r < rounds; ++r) {
        const CacheFolder cache;
        const std::vector<std::string> env{"XDG_CACHE_HOME=" + cache.path};
        int status = 0;
        // The three in turn, the read first in one round of two, last in the other.
        if (r % 2 == 0) read.push_back(read_all(groups));
        Clock::time_point start = Clock::now();
        report = run({LIMWATCH_PATH, "--scan", "--json", tree}, env, status);
        first.push_back(since(start));
        start = Clock::now();
        (void)run({LIMWATCH_PATH, "--scan", "--json", tree}, env, status);
        kept.push_back(since(start));
        if (r % 2 == 1) read.push_back(read_all(groups));
    }
    // The scan's own count of what it read.
    const auto field = [&](const char* name) -> std::uint64_t {
        const std::string key = std::string("\"") + name + "\": ";
        const std::size_t at = report.rfind(key);
        return at == std::string::npos ? 0 : std::stoull(report.substr(at + key.size()));
    };
    const double code = static_cast<double>(field("code_bytes")) / 1e6;
    const double r = median(read);
    const double f = median(first);
    const double k = median(kept);
    std::printf("limwatch --scan %s on %u cores: %llu objects, %.1f MB of code, %llu change the state at load\n",
                tree.c_str(), cores, static_cast<unsigned long long>(field("objects_scanned")), code,
                static_cast<unsigned long long>(field("objects_changing_at_load")));
    std::printf("| run | median of %d | MB of code a second | ratio to the read | limit |\n|---|---|---|---|---|\n",
                rounds);
    std::printf("| cat of every file (%.0f MB, %u cats) | %.1f ms | | 1 | |\n", static_cast<double>(bytes) / 1e6, cores,
                r * 1e3);
    const bool first_ok = f <= 2 * r;
    const bool kept_ok = k <= 2 * r;
    std::printf("| scan, first run (empty cache) | %.1f ms | %.0f | %.2f | 2%s |\n", f * 1e3, code / f, f / r,
                first_ok ? "" : ", over");
    std::printf("| scan from the cache | %.1f ms | %.0f | %.2f | 2%s |\n", k * 1e3, code / k, k / r,
                kept_ok ? "" : ", over");
    return first_ok && kept_ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, static_cast<int>(std::strtol(argv[1], nullptr, 10))) : 5;
    unsetenv("XDG_CACHE_HOME");
    numpy_rows(rounds);
    return scan_rows(rounds) ? 0 : 1;
}
