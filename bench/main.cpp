// limits_bench: every search one walk at a time against a chain of its own
// rounds along its path (walks.cpp), and the programs' whole runs against
// their floors (whole_runs.cpp), in one run, three times (--runs=N: N
// times). It prints a table of each, with the limits and the load average
// at its start and end, and exits with status 1 when a row is over its
// limit or could not be measured in any of the runs. --markdown prints the
// tables in markdown, and over several runs one table with each figure's
// range.
#include <getopt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/walks.h"
#include "bench/whole_runs.h"

namespace {

// The settings of one invocation, with the defaults used when an option is not given. Each count
// is at least 1, by default or because positive() turns away less; the printing code relies on
// runs >= 1, since range() and print_markdown() take the first run without testing for an empty
// vector.
struct Options {
    int runs = 3;
    int samples = 2001;      // of every walk and chain, a run
    int whole_rounds = 600;  // of the six whole runs, a run
    bool markdown = false;
};

// Ends the process with status 2, which keeps a wrong command line apart from status 1, a row over
// its limit or a failed set-up. Since it never returns, the parsing code needs no path for going
// on after an error.
[[noreturn]] void usage(const char* message) {
    (void)std::fprintf(stderr,
                       "limits_bench: %s\n"
                       "Usage: limits_bench [--runs=N] [--samples=N] [--whole-rounds=N] [--markdown]\n",
                       message);
    std::exit(2);
}

int positive(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Three kinds of bad text end here: no digits at all (end == text), something after the digits
    // ("12x" stops at the x), and a value outside the range. A number too large for long comes
    // back from strtol as LONG_MAX or LONG_MIN, which the range test also rejects, so errno need
    // not be read. The bound also makes the cast to int lossless.
    if (end == text || *end != '\0' || value < 1 || value > 100000) usage("a count must be from 1 to 100000");
    return static_cast<int>(value);
}

Options parse(int argc, char** argv) {
    // With a null flag in each table entry, getopt_long returns these values themselves. They
    // start at 1, clear of the -1 that ends the loop and of the '?' it returns for an unknown
    // option or a missing value, which reaches the default case.
    enum : int { kRuns = 1, kSamples, kWholeRounds, kMarkdown };
    const option options[] = {{"runs", required_argument, nullptr, kRuns},
                              {"samples", required_argument, nullptr, kSamples},
                              {"whole-rounds", required_argument, nullptr, kWholeRounds},
                              {"markdown", no_argument, nullptr, kMarkdown},
                              {nullptr, 0, nullptr, 0}};
    Options o;
    for (int c = 0; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (c) {
        case kRuns: o.runs = positive(optarg); break;
        case kSamples: o.samples = positive(optarg); break;
        case kWholeRounds: o.whole_rounds = positive(optarg); break;
        case kMarkdown: o.markdown = true; break;
        default: usage("unknown option or missing value");
        }
    }
    // getopt_long moves plain arguments behind the options as it scans, so one given anywhere on
    // the line is left over here and refused.
    if (optind < argc) usage("no arguments are taken");
    return o;
}

constexpr const char* kLimitLine =
    "limit: walk <= 1.05 x chain + allowance, i.e. ratio (walk - allowance) / chain <= 1.05; chain: a chain of "
    "the search's own rounds along its path (the values the walk takes, its first subnormal result included) less "
    "the empty walk; allowance: the empty walk of its kind (0 rounds, which stores its start value and leaves on "
    "the test of it, as every walk leaves on its last test); in place: its rounds x the latencies of chains in "
    "place, for information";

// The figures of one pass over everything measured. The markdown tables match rows between runs by
// index alone, so every run has to hold the same rows in the same order.
struct Run {
    bench::WalkFigures walks;
    std::vector<bench::RunPair> whole;
};

// The value in fixed notation, rounded to `decimals` places; text that would not fit the buffer is
// cut by snprintf, not written past it.
std::string figure(double value, int decimals) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A figure over the runs: the one value, or the lowest and highest.
template <class Get> std::string range(const std::vector<Run>& runs, Get get, int decimals) {
    // Needs at least one run. `get` picks the figure out of a run, and starting both ends from the
    // first run's value leaves no artificial bound in the result.
    double low = get(runs.front());
    double high = low;
    for (const Run& r : runs) {
        low = std::min(low, get(r));
        high = std::max(high, get(r));
    }
    std::string a = figure(low, decimals);
    std::string b = figure(high, decimals);
    // Compared after rounding, so that a spread too small to show is printed as one value: 11.8
    // and 12.3 with no decimals are both "12", while 11.2 and 12.3 give "11–12".
    if (a == b) return a;
    // A dash next to a minus sign would be hard to read, so a range from -3 to 5 is written with
    // "to". Testing the low end is enough, as the high end cannot be negative without it.
    return a + (low < 0 ? " to " : "–") + b;
}

std::string search_label(const bench::SearchFigures& s) { return s.unit + " " + s.format + " " + s.search; }

// The core clock is derived: ticks per second over ticks per cycle gives cycles per second. A
// counter at 3.0 GHz with 0.75 ticks a cycle means a core at 4.0 GHz.
void print_clock(const bench::WalkFigures& w, int run) {
    std::printf(
        "run %d: time-stamp counter %.3f GHz, advancing in steps of %.1f core cycles; core clock %.2f GHz "
        "(%.4f ticks a cycle, from a chain of dependent adds); %d samples of every walk and chain\n",
        run, w.counter_ghz, w.counter_step, w.counter_ghz / w.ticks_per_cycle, w.ticks_per_cycle, w.samples);
}

// getloadavg returns how many averages it obtained, so with fewer than three, or on failure, the
// line is left out.
void print_load(const char* when) {
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %s: %.2f %.2f %.2f (1, 5, 15 minutes)\n", when, load[0], load[1], load[2]);
}

// A wrong result is named before the limit is looked at, so a search that is both wrong and slow
// shows only the wrong result here.
const char* verdict(const bench::SearchFigures& s) {
    if (!s.reported_right) return "  reported another count, end or value";
    return s.held() ? "" : "  over the limit";
}

// One run's three tables in plain text, printed as soon as that run is over. Limits are judged row
// by row within this run, without regard to the others.
void print_run_text(const Run& r) {
    std::printf("\n%-38s %12s %12s %16s\n", "round, in place", "cycles/round", "empty walk", "first subnormal");
    for (const bench::RoundCost& c : r.walks.rounds) {
        std::printf("%-38s %12.3f %12.1f", bench::round_name(c.kind), c.latency, c.empty);
        // Only kinds whose traits are tiny have a first subnormal result to show; for the others
        // the column stays blank, and the newline is printed separately for both.
        if (bench::traits_of(c.kind).tiny) std::printf(" %16.1f", c.first_subnormal);
        std::printf("\n");
    }
    std::printf("\n%-22s %6s %10s %10s %9s %10s %6s %10s %8s\n", "search, one at a time", "rounds", "walk", "chain",
                "allowance", "limit", "ratio", "in place", "beyond");
    for (const bench::SearchFigures& s : r.walks.searches) {
        std::printf("%-22s %6d %10.1f %10.1f %9.1f %10.1f %6.3f %10.1f %8.1f%s\n", search_label(s).c_str(), s.rounds,
                    s.cycles, s.chain, s.allowance, s.limit(), s.ratio(), s.in_place, s.chain - s.in_place, verdict(s));
    }
    std::printf("%s; beyond: chain - in place\n", kLimitLine);
    std::printf("\n%-78s %9s %9s %6s %6s\n", "whole run, medians", "program", "floor", "ratio", "limit");
    for (const bench::RunPair& p : r.whole) {
        // A failed pair has no times or ratio to print, so dashes take their place; the limit is
        // known all the same.
        if (!p.measured) {
            std::printf("%-78s %9s %9s %6s %6.2f  failed\n", p.label.c_str(), "-", "-", "-", p.limit);
            continue;
        }
        std::printf("%-78s %7.1fus %7.1fus %6.3f %6.2f%s\n", p.label.c_str(), p.program_us, p.floor_us, p.ratio(),
                    p.limit, p.held() ? "" : "  over the limit");
    }
}

// "yes", "**no**" or "**k of n**": in how many runs a row held.
template <class Held> std::string within(const std::vector<Run>& runs, Held held) {
    const auto n = std::count_if(runs.begin(), runs.end(), held);
    if (n == static_cast<long>(runs.size())) return "yes";
    if (n == 0) return "**no**";
    return "**" + std::to_string(n) + " of " + std::to_string(runs.size()) + "**";
}

// One set of tables for all runs. Row count, labels and limits of the whole runs come from the
// first run, and the measured figures are ranges over every run. Needs at least one run.
void print_markdown(const std::vector<Run>& runs) {
    const Run& first = runs.front();
    std::printf(
        "\n| round, in place | cycles a round | empty walk with its exit test, cycles | first subnormal result, "
        "cycles beyond a round |\n|---|---|---|---|\n");
    for (std::size_t i = 0; i < first.walks.rounds.size(); ++i) {
        // Picks row i out of any run. The spelled-out return type keeps it a reference into the
        // run, where plain deduction would copy the row on each call.
        const auto get = [i](const Run& r) -> const bench::RoundCost& { return r.walks.rounds[i]; };
        const bench::RoundKind kind = get(first).kind;
        const std::string first_subnormal = bench::traits_of(kind).tiny
                                                ? range(
                                                      runs, [&get](const Run& r) { return get(r).first_subnormal; }, 0)
                                                : "";
        std::printf("| %s | %s | %s | %s |\n", bench::round_name(kind),
                    range(
                        runs, [&get](const Run& r) { return get(r).latency; }, 2)
                        .c_str(),
                    range(
                        runs, [&get](const Run& r) { return get(r).empty; }, 0)
                        .c_str(),
                    first_subnormal.c_str());
    }
    std::printf(
        "\n| search | rounds | walk, cycles | chain of its rounds along its path, less the empty walk | allowance | "
        "limit | ratio | within limit | rounds in place | chain beyond in place |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n");
    for (std::size_t i = 0; i < first.walks.searches.size(); ++i) {
        const auto get = [i](const Run& r) -> const bench::SearchFigures& { return r.walks.searches[i]; };
        const bench::SearchFigures& s = get(first);
        std::string rounds = std::to_string(s.rounds);
        if (s.tiny_rounds > 0) rounds += " (" + std::to_string(s.tiny_rounds) + " subnormal)";
        std::string held = within(runs, [&get](const Run& r) { return get(r).held(); });
        // One run with a wrong result is enough to mark the row, whatever the count of runs within
        // the limit says.
        if (std::any_of(runs.begin(), runs.end(), [&get](const Run& r) { return !get(r).reported_right; }))
            held += ", another count, end or value reported";
        // Takes a plain function pointer, to which the lambdas below convert because they capture
        // nothing; one that captured a variable would not compile here.
        const auto column = [&runs, &get](double (*of)(const bench::SearchFigures&), int decimals) {
            return range(
                runs, [&get, of](const Run& r) { return of(get(r)); }, decimals);
        };
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", search_label(s).c_str(), rounds.c_str(),
                    column([](const bench::SearchFigures& f) { return f.cycles; }, 0).c_str(),
                    column([](const bench::SearchFigures& f) { return f.chain; }, 0).c_str(),
                    column([](const bench::SearchFigures& f) { return f.allowance; }, 0).c_str(),
                    column([](const bench::SearchFigures& f) { return f.limit(); }, 0).c_str(),
                    column([](const bench::SearchFigures& f) { return f.ratio(); }, 3).c_str(), held.c_str(),
                    column([](const bench::SearchFigures& f) { return f.in_place; }, 0).c_str(),
                    column([](const bench::SearchFigures& f) { return f.chain - f.in_place; }, 0).c_str());
    }
    std::printf("\n%s.\n", kLimitLine);
    std::printf(
        "\n| whole run, medians | program µs | floor µs | ratio | limit | within limit |\n|---|---|---|---|---|---|\n");
    for (std::size_t i = 0; i < first.whole.size(); ++i) {
        const auto get = [i](const Run& r) -> const bench::RunPair& { return r.whole[i]; };
        // A pair that failed in even one run is given as failed and not within its limit, since a
        // range would mix in the figures of a run that was not measured.
        if (std::any_of(runs.begin(), runs.end(), [&get](const Run& r) { return !get(r).measured; })) {
            std::printf("| %s | failed | | | %.2f | **no** |\n", get(first).label.c_str(), get(first).limit);
            continue;
        }
        std::printf("| %s | %s | %s | %s | %.2f | %s |\n", get(first).label.c_str(),
                    range(
                        runs, [&get](const Run& r) { return get(r).program_us; }, 0)
                        .c_str(),
                    range(
                        runs, [&get](const Run& r) { return get(r).floor_us; }, 0)
                        .c_str(),
                    range(
                        runs, [&get](const Run& r) { return get(r).ratio(); }, 3)
                        .c_str(),
                    get(first).limit, within(runs, [&get](const Run& r) { return get(r).held(); }).c_str());
    }
}

// Decides the exit status for one run. The per-round costs take no part, as they have no limit.
bool all_held(const Run& r) {
    const bool walks = std::all_of(r.walks.searches.begin(), r.walks.searches.end(),
                                   [](const bench::SearchFigures& s) { return s.held(); });
    const bool whole = std::all_of(r.whole.begin(), r.whole.end(), [](const bench::RunPair& p) { return p.held(); });
    return walks && whole;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const bench::Binaries binaries;
    if (!binaries.ok()) {
        (void)std::fprintf(stderr, "limits_bench: %s\n", binaries.error().c_str());
        return 1;
    }
    std::printf("whole runs: %s\n", binaries.state().c_str());
    print_load("at the start");
    const auto start = std::chrono::steady_clock::now();
    std::vector<Run> runs;
    bool held = true;
    for (int i = 0; i < o.runs; ++i) {
        // The braces fix the order of evaluation: the walks are measured to their end before the
        // whole runs start.
        Run r{bench::measure_walks(o.samples), bench::measure_whole_runs(binaries, o.whole_rounds)};
        print_clock(r.walks, i + 1);
        // Markdown waits until after the loop, because its ranges need every run.
        if (!o.markdown) print_run_text(r);
        (void)std::fflush(stdout);
        // Once false it stays false, so one bad run decides the exit status. It has to be worked
        // out before r is moved from on the next line.
        held = all_held(r) && held;
        runs.push_back(std::move(r));
    }
    if (o.markdown) print_markdown(runs);
    std::printf("\n");
    print_load("at the end");
    // Covers the measuring and the printing of all the runs, but not the checking of the binaries
    // before them.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d run(s) in %.0f s; %s\n", o.runs, seconds,
                held ? "every row within its limit" : "a row over its limit or not measured: status 1");
    return held ? 0 : 1;
}
