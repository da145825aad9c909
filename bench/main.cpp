// Runs the benchmarks of this folder in three groups, one after the other,
// each interleaved: the repetitions of every benchmark in a random order
// among the others' of its group, so that a drift of the machine falls on all
// of them alike. Apart, because what one group leaves to the kernel slows the
// next: the terminals and killed processes of limpick's group slow limsweep's
// whole run, and any of the processes slows the x87 loops, the searches more
// than their bare loops. After the usual report it gives the ratios the
// programs are held to, each of two medians over the repetitions, and exits
// with status 1 when one is over its limit or could not be measured. A
// --benchmark_filter runs what it selects as one group.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/startup_bench.h"

namespace {

// Keeps the time per iteration of every repetition, by benchmark; shows
// only the aggregates where there are any. In colour on a terminal only: a
// reporter of one's own is not told of --benchmark_color, and its default is
// colour everywhere.
class Recorder : public benchmark::ConsoleReporter {
public:
    Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> aggregates;
        for (const Run& run : runs) {
            if (run.error_occurred) failed_.insert(run.run_name.function_name);
            if (run.run_type == Run::RT_Aggregate) {
                aggregates.push_back(run);
            } else if (!run.error_occurred && run.iterations > 0) {
                times_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                             static_cast<double>(run.iterations));
            }
        }
        ConsoleReporter::ReportRuns(aggregates.empty() ? runs : aggregates);
    }

    // Median seconds per iteration; 0 if the benchmark did not run.
    double median(const std::string& name) const {
        const auto found = times_.find(name);
        if (found == times_.end()) return 0;
        std::vector<double> times = found->second;
        std::sort(times.begin(), times.end());
        const std::size_t n = times.size();
        return n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    }
    std::size_t repetitions(const std::string& name) const {
        const auto found = times_.find(name);
        return found == times_.end() ? 0 : found->second.size();
    }
    bool failed(const std::string& name) const { return failed_.contains(name); }

private:
    std::map<std::string, std::vector<double>> times_;
    std::set<std::string> failed_;
};

struct Ratio {
    std::string label;
    std::string measured;
    std::string floor;
    double limit;
};

Ratio search_ratio(const std::string& search, const std::string& type) {
    const std::string instance = "<" + type + ">";
    return {search + instance + " / bare loop", "BM_" + search + instance, "BM_" + search + "_baseline" + instance,
            1.05};
}

std::vector<Ratio> ratios() {
    std::vector<Ratio> list = {
        {"limsweep whole run / empty static C", "BM_limsweep_run", "BM_empty_static_run", 1.3},
        {"limpick to question / static tty write", "BM_limpick_question", "BM_tty_write_question", 1.3},
        {"limreport whole run / exec + bare loops", "BM_limreport_run", "BM_limreport_floor", 1.3},
    };
    for (const char* type : {"float", "double", "long double"})
        for (const char* search : {"X0", "Xeps", "Xinf", "Xnorm"}) list.push_back(search_ratio(search, type));
    for (const char* type : {"float", "double"})
        for (const char* search : {"X0_sse", "Xeps_sse", "Xinf_sse", "Xnorm_sse"})
            list.push_back(search_ratio(search, type));
    return list;
}

// The table of ratios; false if a row is over its limit or one of its two
// benchmarks failed. A row whose benchmarks were filtered out is left out.
bool print_ratios(const Recorder& recorder) {
    std::printf("\n%-40s %13s %13s %6s %6s %5s\n", "ratio of medians", "measured us", "floor us", "ratio", "limit",
                "reps");
    bool held = true;
    for (const Ratio& r : ratios()) {
        if (recorder.failed(r.measured) || recorder.failed(r.floor)) {
            std::printf("%-40s %13s %13s %6s %6.2f %5s  failed\n", r.label.c_str(), "-", "-", "-", r.limit, "-");
            held = false;
            continue;
        }
        const double measured = recorder.median(r.measured);
        const double floor = recorder.median(r.floor);
        if (measured == 0 || floor == 0) continue;
        const double ratio = measured / floor;
        held = held && ratio <= r.limit;
        std::printf("%-40s %13.3f %13.3f %6.3f %6.2f %5zu%s\n", r.label.c_str(), measured * 1e6, floor * 1e6, ratio,
                    r.limit, std::min(recorder.repetitions(r.measured), recorder.repetitions(r.floor)),
                    ratio > r.limit ? "  over the limit" : "");
    }
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults for an interleaved run; the same flags on the command line
    // come after these and win.
    std::vector<std::string> defaults = {"--benchmark_repetitions=15", "--benchmark_enable_random_interleaving=true",
                                         "--benchmark_min_time=0.1"};
    std::vector<char*> args = {argv[0]};
    for (std::string& flag : defaults) args.push_back(flag.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    const startup_bench::Binaries binaries;
    if (!binaries.ok()) {
        (void)std::fprintf(stderr, "limits_bench: %s\n", binaries.error().c_str());
        return 1;
    }
    std::printf("%s\n", binaries.state().c_str());
    (void)std::fflush(stdout);
    Recorder recorder;
    const std::string filter = benchmark::GetBenchmarkFilter();
    if (!filter.empty() && filter != ".") {
        benchmark::RunSpecifiedBenchmarks(&recorder);
    } else {
        for (const char* group : {"^BM_(limsweep|empty_static)_run/", "^BM_(limpick|tty_write)_question/",
                                  "^BM_limreport_(run|floor)/", "^BM_X"})
            benchmark::RunSpecifiedBenchmarks(&recorder, group);
    }
    benchmark::Shutdown();
    const bool held = print_ratios(recorder);
    std::printf("\n%s\n", binaries.state().c_str());
    return held ? 0 : 1;
}
