// Every search, one walk at a time, the timer read serialised before and
// after it (cycle_clock.h), as the programs run each search once; in the
// same run, interleaved with them, chains of every kind of round
// (chain_kernels.h). A search is held to the rounds its format needs
// (search_rounds.h) × the chain latency of their kinds, plus its kind's
// empty chain for the entry and the exit; a search that reports another
// count fails its row, as its time is not that of the rounds it is held to.
// The x87 runs under the programs' setting with overflow masked, so that
// Xinf ends by storing infinity instead of faulting (a fault costs a
// signal's round trip, not the walk's).
//
// Also timed, for information: a chain of each search's own rounds, and the
// search walk after walk, where a short walk's time follows how its exit
// branch is predicted and how much of one walk the core overlaps with the
// next.
#include "bench/walks.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <numeric>
#include <random>

#include "bench/cycle_clock.h"
#include "bench/search_rounds.h"
#include "core/float_env.h"
#include "core/float_format.h"
#include "core/searches.h"
#include "core/sse.h"
#include "core/x87.h"

namespace bench {
namespace {

// The searches' results made real before the timer is read again.
template <class V> inline void keep(const V& value) { asm volatile("" : : "m"(value) : "memory"); }

template <class T, class Unit> constexpr RoundKind kind_of(Search s) {
    return round_kind(core::FormatOf<T>::value.kind, std::is_same_v<Unit, core::OnSse>, s);
}
template <class T> constexpr std::int32_t rounds_needed(Search s) { return rounds_needed(core::FormatOf<T>::value, s); }
template <class T> constexpr std::int32_t tiny_rounds(Search s) { return tiny_rounds(core::FormatOf<T>::value, s); }

// One walk of search S, as the programs make it, how it ended as returned.
template <class T, class Unit, Search S>
[[gnu::always_inline]] inline core::SearchEnd search(T& num, T& temp, std::int32_t& count) {
    if constexpr (S == Search::X0) {
        return core::X0<T, Unit>(num, temp, count);
    } else if constexpr (S == Search::Xeps) {
        T box;
        return core::Xeps<T, Unit>(num, temp, box, count);
    } else if constexpr (S == Search::Xinf) {
        return core::Xinf<T, Unit>(num, temp, count);
    } else {
        static const T eps = core::normal_power_of_two<T>(1 - core::FormatOf<T>::value.significand_bits);
        return core::Xnorm<T, Unit>(num, temp, eps, count);
    }
}

// The walk with its results in memory; the count it reports.
template <class T, class Unit, Search S> [[gnu::always_inline]] inline std::int32_t walk() {
    T num;
    T temp;
    std::int32_t count = 0;
    const core::SearchEnd outcome = search<T, Unit, S>(num, temp, count);
    keep(outcome);
    keep(temp);
    keep(num);
    return outcome.count;
}

template <class T, class Unit, Search S> std::uint64_t one_walk(std::int32_t /*rounds*/, std::int32_t& count) {
    const std::uint64_t start = ticks_before();
    count = walk<T, Unit, S>();
    const std::uint64_t end = ticks_after();
    return end - start;
}

constexpr std::int32_t kBackToBack = 20;
template <class T, class Unit, Search S>
std::uint64_t walks_back_to_back(std::int32_t /*rounds*/, std::int32_t& count) {
    const std::uint64_t start = ticks_before();
    for (std::int32_t i = 0; i < kBackToBack; ++i) count = walk<T, Unit, S>();
    const std::uint64_t end = ticks_after();
    return end - start;
}

// The chains' length: long enough that the entry and exit are a small part
// of it, short enough to be a few µs.
constexpr std::int32_t kChainRounds = 2000;
template <RoundKind K> std::uint64_t one_chain(std::int32_t rounds, std::int32_t& count) {
    const std::uint64_t start = ticks_before();
    chain<K>(rounds);
    const std::uint64_t end = ticks_after();
    count = rounds;
    return end - start;
}

// Times one walk or chain (of `rounds`, for a chain); the count it made.
using Timed = std::uint64_t (*)(std::int32_t rounds, std::int32_t& count);

// A chain of a search's rounds along its path, over the values it takes.
template <class T, class Unit, Search S> std::uint64_t search_chain(std::int32_t /*rounds*/, std::int32_t& count) {
    const std::uint64_t start = ticks_before();
    chain<kind_of<T, Unit>(S)>(rounds_needed<T>(S), path_of(S));
    const std::uint64_t end = ticks_after();
    count = rounds_needed<T>(S);
    return end - start;
}

// Ticks of a chain of 10,000 dependent adds: 10,000 core cycles.
constexpr std::int32_t kAdds = 10000;
std::uint64_t adds(std::int32_t /*rounds*/, std::int32_t& count) {
    count = kAdds;
    return ticks_of_adds(kAdds);
}

struct SearchItem {
    const char* unit;
    core::FloatKind format;
    Search search;
    RoundKind kind;
    RoundKind tiny_kind;
    std::int32_t rounds;
    std::int32_t tiny_rounds;
    Timed one;
    Timed back_to_back;
    Timed same_chain;
};

template <class T, class Unit, Search S> SearchItem item() {
    constexpr bool on_sse = std::is_same_v<Unit, core::OnSse>;
    constexpr core::FloatKind format = core::FormatOf<T>::value.kind;
    return {on_sse ? "SSE" : "x87",
            format,
            S,
            kind_of<T, Unit>(S),
            tiny_kind(format, on_sse),
            rounds_needed<T>(S),
            tiny_rounds<T>(S),
            &one_walk<T, Unit, S>,
            &walks_back_to_back<T, Unit, S>,
            &search_chain<T, Unit, S>};
}
template <class T, class Unit> void items_of(std::vector<SearchItem>& items) {
    items.push_back(item<T, Unit, Search::X0>());
    items.push_back(item<T, Unit, Search::Xeps>());
    items.push_back(item<T, Unit, Search::Xinf>());
    items.push_back(item<T, Unit, Search::Xnorm>());
}

struct ChainItem {
    RoundKind kind;
    Timed chain;
};
template <RoundKind K> ChainItem chain_item() { return {K, &one_chain<K>}; }

// The counter's step: it advances by more than one tick at a time (on
// this machine's virtual AMD cores by 26, every 10 ns), the greatest common
// divisor of the differences of reads in a row.
double counter_step() {
    std::uint64_t step = 0;
    std::uint64_t last = ticks_before();
    for (int i = 0; i < 10000; ++i) {
        const std::uint64_t now = ticks_before();
        step = std::gcd(step, now - last);
        last = now;
    }
    return static_cast<double>(step);
}

// The time of one walk from its samples. A walk shorter than a few steps
// of the counter reads as the whole steps around it: n steps or n + 1, as
// the walk's start falls within a step, which it does uniformly, so that
// their mean is the walk's time. The mean is taken over the samples near
// the median (within two steps and 5%), which leaves out those an interrupt
// or a migration lengthened.
double central_mean(std::vector<std::uint64_t> values, double step) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double middle = static_cast<double>(values[values.size() / 2]);
    const double width = 2 * step + 0.05 * middle;
    double sum = 0;
    int n = 0;
    for (const std::uint64_t v : values) {
        const auto x = static_cast<double>(v);
        if (x < middle - width || x > middle + width) continue;
        sum += x;
        ++n;
    }
    return sum / n;
}

double median(std::vector<std::uint64_t> values) {
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[values.size() / 2]);
}

double seconds_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The counter's rate, against the monotonic clock over 20 ms.
double counter_ghz() {
    const double from = seconds_now();
    const std::uint64_t start = ticks_before();
    double now = from;
    while (now - from < 0.02) now = seconds_now();
    const std::uint64_t end = ticks_after();
    return static_cast<double>(end - start) / (now - from) * 1e-9;
}

// Pins the calling thread to the last core it may run on, while it lives.
class PinnedToOneCore {
public:
    PinnedToOneCore() {
        if (pthread_getaffinity_np(pthread_self(), sizeof allowed_, &allowed_) != 0) return;
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
            if (!CPU_ISSET(static_cast<std::size_t>(cpu), &allowed_)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(static_cast<std::size_t>(cpu), &one);
            pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
            break;
        }
    }
    ~PinnedToOneCore() {
        if (pinned_) (void)pthread_setaffinity_np(pthread_self(), sizeof allowed_, &allowed_);
    }
    PinnedToOneCore(const PinnedToOneCore&) = delete;
    PinnedToOneCore& operator=(const PinnedToOneCore&) = delete;

private:
    cpu_set_t allowed_{};
    bool pinned_ = false;
};

// The x87 under the programs' setting with overflow masked (Xinf ends by
// storing infinity), SSE with every exception masked (as limreport runs it
// under the MXCSR a process starts with); the default x87 setting after.
class SearchSetting {
public:
    SearchSetting() {
        core::x87::reset_and_load(core::kFloatSetting | kOverflowMask);
        core::sse::load_mxcsr(core::sse::kAllExceptionMasks);
    }
    ~SearchSetting() { core::x87::reset_and_load(kDefaultControl); }
    SearchSetting(const SearchSetting&) = delete;
    SearchSetting& operator=(const SearchSetting&) = delete;

private:
    static constexpr std::uint16_t kOverflowMask = 0x08;
    static constexpr std::uint16_t kDefaultControl = 0x037F;
};

}  // namespace

WalkFigures measure_walks(int samples) {
    std::vector<SearchItem> searches;
    items_of<float, core::OnX87>(searches);
    items_of<double, core::OnX87>(searches);
    items_of<long double, core::OnX87>(searches);
    items_of<float, core::OnSse>(searches);
    items_of<double, core::OnSse>(searches);
    const std::vector<ChainItem> chains = {
        chain_item<RoundKind::X87Single>(),       chain_item<RoundKind::X87Double>(),
        chain_item<RoundKind::X87Extended>(),     chain_item<RoundKind::X87SingleSum>(),
        chain_item<RoundKind::X87DoubleSum>(),    chain_item<RoundKind::X87ExtendedSum>(),
        chain_item<RoundKind::SseSingle>(),       chain_item<RoundKind::SseDouble>(),
        chain_item<RoundKind::SseSingleSum>(),    chain_item<RoundKind::SseDoubleSum>(),
        chain_item<RoundKind::X87SingleTiny>(),   chain_item<RoundKind::X87DoubleTiny>(),
        chain_item<RoundKind::X87ExtendedTiny>(), chain_item<RoundKind::SseSingleTiny>(),
        chain_item<RoundKind::SseDoubleTiny>(),
    };

    // Every timed thing in one list, shuffled anew for every sample: a
    // drift of the machine falls on all of them alike.
    struct Timing {
        Timed timed;
        std::int32_t rounds;
        bool every_tenth;  // walks back to back: a tenth of the samples
        std::vector<std::uint64_t> ticks;
        std::int32_t count = 0;
    };
    std::vector<Timing> timings;
    for (const SearchItem& s : searches) {
        timings.push_back({s.one, 0, false, {}});
        timings.push_back({s.back_to_back, 0, true, {}});
        timings.push_back({s.same_chain, s.rounds, false, {}});
    }
    for (const ChainItem& c : chains) {
        timings.push_back({c.chain, 0, false, {}});
        timings.push_back({c.chain, kChainRounds, false, {}});
    }
    // The core's clock, among the rest: the ticks of a core cycle over the
    // run, which converts the others.
    timings.push_back({&adds, 0, false, {}});

    const PinnedToOneCore pinned;
    const SearchSetting setting;
    WalkFigures figures;
    figures.samples = samples;
    figures.counter_ghz = counter_ghz();
    std::vector<std::size_t> order(timings.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::mt19937 shuffle(std::random_device{}());
    for (int sample = 0; sample < samples; ++sample) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (const std::size_t i : order) {
            Timing& t = timings[i];
            if (t.every_tenth && sample % 10 != 0) continue;
            t.ticks.push_back(t.timed(t.rounds, t.count));
        }
    }
    const double step = counter_step();
    const auto mean = [step](const std::vector<std::uint64_t>& ticks) { return central_mean(ticks, step); };
    const double per_cycle = mean(timings.back().ticks) / kAdds;
    figures.ticks_per_cycle = per_cycle;
    figures.counter_step = step / per_cycle;

    std::size_t next = 3 * searches.size();
    for (const ChainItem& c : chains) {
        const double empty = mean(timings[next].ticks);
        const double long_chain = mean(timings[next + 1].ticks);
        figures.rounds.push_back({c.kind, (long_chain - empty) / kChainRounds / per_cycle, empty / per_cycle});
        next += 2;
    }
    for (std::size_t i = 0; i < searches.size(); ++i) {
        const SearchItem& s = searches[i];
        const auto cost = std::find_if(figures.rounds.begin(), figures.rounds.end(),
                                       [&s](const RoundCost& r) { return r.kind == s.kind; });
        SearchFigures f;
        f.unit = s.unit;
        f.format = core::format_of(s.format).name;
        f.search = search_name(s.search);
        f.kind = s.kind;
        f.rounds = s.rounds;
        f.rounds_reported = timings[3 * i].count;
        f.cycles = mean(timings[3 * i].ticks) / per_cycle;
        f.back_to_back = median(timings[3 * i + 1].ticks) / kBackToBack / per_cycle;
        f.same_chain = mean(timings[3 * i + 2].ticks) / per_cycle;
        const auto tiny = std::find_if(figures.rounds.begin(), figures.rounds.end(),
                                       [&s](const RoundCost& r) { return r.kind == s.tiny_kind; });
        f.tiny_rounds = s.tiny_rounds;
        f.latency = (s.rounds - s.tiny_rounds) * cost->latency + s.tiny_rounds * tiny->latency;
        f.allowance = cost->empty;
        figures.searches.push_back(f);
    }
    return figures;
}

}  // namespace bench
