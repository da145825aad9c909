// Every search, one walk at a time, the timer read serialised before and
// after it (cycle_clock.h), as the programs run each search once; in the
// same run, interleaved with them, a chain of each search's own rounds along
// its path and chains of every kind of round in place (chain_kernels.h). A
// search is held to the chain of its rounds along its path, less that
// chain's entry and exit, plus its kind's empty chain for its own entry and
// exit. A search whose count, end or value is not the format's fails its
// row, as its time is not that of the rounds it is held to. The x87 runs
// under the programs' setting with every exception masked, so that Xinf
// ends by storing infinity instead of faulting (a fault costs a signal's
// round trip, not the walk's).
//
// The first subnormal result. On SSE the first subnormal result after
// normal ones costs more than the rounds on subnormals after it (about 50
// cycles more on this machine's cores), and the unit stays in the state
// where it does not until enough normal results have passed. So the time
// of a walk to zero depends on what ran before it, and the chains in place
// on subnormals, which stay subnormal, never show that cost. A chain along
// the walk's path makes the same first subnormal result as the walk and
// pays it as the walk does; and before every walk and every chain timed,
// settle() makes enough normal results that each starts as a walk in a
// program does, after normal ones. The rounds table measures the cost of
// that first result for every subnormal kind.
#include "bench/walks.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <numeric>
#include <random>
#include <type_traits>

#include "bench/cycle_clock.h"
#include "bench/search_rounds.h"
#include "core/float_env.h"
#include "core/float_format.h"
#include "core/searches.h"
#include "core/sse.h"
#include "core/x87.h"
#include "core/x87_rounds.h"

namespace bench {
namespace {

// A walk's results made real before the timer is read again.
template <class V> inline void keep(const V& value) { asm volatile("" : : "m"(value) : "memory"); }

template <class T, class Unit> constexpr RoundKind kind_of(Search s) {
    return round_kind(core::FormatOf<T>::value.kind, std::is_same_v<Unit, core::OnSse>, s);
}
template <class T> constexpr std::int32_t rounds_needed(Search s) { return rounds_needed(core::FormatOf<T>::value, s); }
template <class T> constexpr std::int32_t tiny_rounds(Search s) { return tiny_rounds(core::FormatOf<T>::value, s); }

// The walk to the smallest normal starts from 1 + the format's epsilon.
template <class T>
inline const T kEpsilon = core::normal_power_of_two<T>(1 - core::FormatOf<T>::value.significand_bits);

// The control word or MXCSR in force, for the unit's searches.
template <class Unit> std::uint32_t setting_in_force() {
    if constexpr (std::is_same_v<Unit, core::OnSse>) return core::sse::mxcsr();
    return core::x87::control_word();
}

// One walk of search S, as the programs make it. Its values are left in the
// variables passed in; of what it returns only the count and the end are read.
template <class T, class Unit, Search S>
[[gnu::always_inline]] inline core::SearchEnd search(T& num, T& temp, T& box, std::int32_t& count,
                                                     std::int32_t epsilon_bound) {
    if constexpr (S == Search::X0) {
        return core::X0<T, Unit>(num, temp, count);
    } else if constexpr (S == Search::Xeps) {
        return core::Xeps<T, Unit>(num, temp, box, count, epsilon_bound);
    } else if constexpr (S == Search::Xinf) {
        return core::Xinf<T, Unit>(num, temp, count);
    } else {
        return core::Xnorm<T, Unit>(num, temp, kEpsilon<T>, count);
    }
}

// Whether `value` is 2^e, compared as the bits the format stores.
template <class T> bool is_power_of_two(const T& value, int e) {
    using Stored = core::x87::StoredWords<T>;
    return Stored::of(value) == Stored::of(core::power_of_two<T>(e));
}

template <class T, class Unit, Search S> std::uint64_t one_walk(std::int32_t /*rounds*/, bool& right) {
    T num = 0;
    T temp = 0;
    T box = 0;
    std::int32_t count = 0;
    // The walk to epsilon's bound, of the setting in force, as its callers
    // give it: found before the walk.
    const std::int32_t epsilon_bound = Unit::template epsilon_bound<T>(setting_in_force<Unit>());
    const std::uint64_t start = ticks_before();
    const core::SearchEnd end = search<T, Unit, S>(num, temp, box, count, epsilon_bound);
    const std::int32_t reported = end.count;
    const bool ended = end.ended;
    keep(num);
    keep(temp);
    keep(reported);
    keep(ended);
    const std::uint64_t stop = ticks_after();
    constexpr const core::FloatFormat& f = core::FormatOf<T>::value;
    right = ended && reported == rounds_needed(f, S) && is_power_of_two(temp, result_exponent(f, S));
    return stop - start;
}

// The chains' lengths: long enough that the entry and exit are a small part
// of it, short enough to be a few µs; and short, for the difference of the
// two (which leaves out a first subnormal's cost) and for the first
// subnormal's cost itself.
constexpr std::int32_t kLongChain = 2000;
constexpr std::int32_t kShortChain = 16;

template <RoundKind K> std::uint64_t one_chain(std::int32_t rounds, bool& right) {
    const std::uint64_t start = ticks_before();
    chain<K>(rounds);
    const std::uint64_t end = ticks_after();
    right = true;
    return end - start;
}

// The same chain right after as many rounds on subnormals, untimed, which
// leave the unit in the state subnormal results leave it in.
template <RoundKind K> std::uint64_t chain_after_subnormals(std::int32_t rounds, bool& right) {
    chain<K>(rounds);
    return one_chain<K>(rounds, right);
}

// Times one walk or chain (of `rounds`, for a chain); `right` tells whether
// it counted the rounds it is held to, ended, and left the format's value.
using Timed = std::uint64_t (*)(std::int32_t rounds, bool& right);

// A chain of a search's rounds along its path, over the values it takes.
template <class T, class Unit, Search S> std::uint64_t search_chain(std::int32_t /*rounds*/, bool& right) {
    const std::uint64_t start = ticks_before();
    chain<kind_of<T, Unit>(S)>(rounds_needed<T>(S), path_of(S));
    const std::uint64_t end = ticks_after();
    right = true;
    return end - start;
}

// Ticks of a chain of 10,000 dependent adds: 10,000 core cycles.
constexpr std::int32_t kAdds = 10000;
std::uint64_t adds(std::int32_t /*rounds*/, bool& right) {
    right = true;
    return ticks_of_adds(kAdds);
}

// Normal results on both SSE formats, well more than the unit needs to
// leave the state that subnormal results put it in: on this machine's
// cores, with fewer than 32 of each before it, a walk to zero on SSE single
// took 631 to 654 cycles instead of 617, as what ran before it left the
// unit. A walk timed after these starts as in a program, where no
// subnormal result comes before a walk's own.
constexpr std::int32_t kSettleRounds = 256;
[[gnu::noinline]] void settle() {
    chain<RoundKind::SseSingle>(kSettleRounds);
    chain<RoundKind::SseDouble>(kSettleRounds);
}

struct SearchItem {
    const char* unit;
    core::FloatKind format;
    Search search;
    RoundKind kind;
    RoundKind tiny_kind;
    std::int32_t rounds;
    std::int32_t tiny_rounds;
    Timed walk;
    Timed chain;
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
    Timed after_subnormals;  // for the tiny kinds
};
template <RoundKind K> ChainItem chain_item() {
    return {K, &one_chain<K>, traits_of(K).tiny ? &chain_after_subnormals<K> : nullptr};
}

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

// The x87 under the programs' setting with every exception masked (Xinf
// ends by storing infinity), SSE with every exception masked (as limreport
// runs it under the MXCSR a process starts with); the state a reset leaves
// after.
class SearchSetting {
public:
    SearchSetting() {
        core::x87::reset_and_load(core::kFloatSetting | core::x87::kAllExceptionMasks);
        core::sse::load_mxcsr(core::sse::kAllExceptionMasks);
    }
    ~SearchSetting() { core::x87::reset_and_load(core::x87::kResetControlWord); }
    SearchSetting(const SearchSetting&) = delete;
    SearchSetting& operator=(const SearchSetting&) = delete;
};

// Every timed thing of a run, with its samples.
struct Timing {
    Timed timed;
    std::int32_t rounds;
    std::vector<std::uint64_t> ticks;
    bool right = true;  // in every sample
};

class Timings {
public:
    std::size_t add(Timed timed, std::int32_t rounds) {
        all_.push_back({timed, rounds, {}});
        return all_.size() - 1;
    }
    // `samples` times each, in a new random order every time: a drift of
    // the machine falls on all of them alike.
    void run(int samples) {
        std::vector<std::size_t> order(all_.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::mt19937 shuffle(std::random_device{}());
        for (Timing& t : all_) t.ticks.reserve(static_cast<std::size_t>(samples));
        for (int sample = 0; sample < samples; ++sample) {
            std::shuffle(order.begin(), order.end(), shuffle);
            for (const std::size_t i : order) {
                Timing& t = all_[i];
                bool right = false;
                settle();
                t.ticks.push_back(t.timed(t.rounds, right));
                t.right = t.right && right;
            }
        }
        step_ = counter_step();
    }
    double ticks(std::size_t i) const { return central_mean(all_[i].ticks, step_); }
    bool all_right(std::size_t i) const { return all_[i].right; }
    double step() const { return step_; }

private:
    std::vector<Timing> all_;
    double step_ = 1;
};

const RoundCost& cost_of(const std::vector<RoundCost>& costs, RoundKind kind) {
    return *std::find_if(costs.begin(), costs.end(), [kind](const RoundCost& c) { return c.kind == kind; });
}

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

    Timings timings;
    struct SearchTimings {
        std::size_t walk;
        std::size_t chain;
    };
    std::vector<SearchTimings> of_search;
    of_search.reserve(searches.size());
    for (const SearchItem& s : searches) of_search.push_back({timings.add(s.walk, 0), timings.add(s.chain, s.rounds)});
    struct ChainTimings {
        std::size_t empty;
        std::size_t short_chain;
        std::size_t long_chain;
        std::size_t after_subnormals;
    };
    std::vector<ChainTimings> of_chain;
    of_chain.reserve(chains.size());
    for (const ChainItem& c : chains) {
        const std::size_t after =
            c.after_subnormals != nullptr ? timings.add(c.after_subnormals, kShortChain) : std::size_t{0};
        of_chain.push_back(
            {timings.add(c.chain, 0), timings.add(c.chain, kShortChain), timings.add(c.chain, kLongChain), after});
    }
    // The core's clock, among the rest: the ticks of a core cycle over the
    // run, which converts the others.
    const std::size_t clock = timings.add(&adds, 0);

    WalkFigures figures;
    figures.samples = samples;
    {
        const PinnedToOneCore pinned;
        const SearchSetting setting;
        figures.counter_ghz = counter_ghz();
        timings.run(samples);
    }
    const double per_cycle = timings.ticks(clock) / kAdds;
    figures.ticks_per_cycle = per_cycle;
    figures.counter_step = timings.step() / per_cycle;
    const auto cycles = [&timings, per_cycle](std::size_t i) { return timings.ticks(i) / per_cycle; };

    for (std::size_t i = 0; i < chains.size(); ++i) {
        const ChainTimings& t = of_chain[i];
        RoundCost cost{chains[i].kind, (cycles(t.long_chain) - cycles(t.short_chain)) / (kLongChain - kShortChain),
                       cycles(t.empty), 0};
        if (chains[i].after_subnormals != nullptr)
            cost.first_subnormal = cycles(t.short_chain) - cycles(t.after_subnormals);
        figures.rounds.push_back(cost);
    }
    for (std::size_t i = 0; i < searches.size(); ++i) {
        const SearchItem& s = searches[i];
        const RoundCost& cost = cost_of(figures.rounds, s.kind);
        const RoundCost& tiny = cost_of(figures.rounds, s.tiny_kind);
        SearchFigures f;
        f.unit = s.unit;
        f.format = core::format_of(s.format).name;
        f.search = search_name(s.search);
        f.kind = s.kind;
        f.rounds = s.rounds;
        f.tiny_rounds = s.tiny_rounds;
        f.reported_right = timings.all_right(of_search[i].walk);
        f.cycles = cycles(of_search[i].walk);
        f.allowance = cost.empty;
        f.chain = cycles(of_search[i].chain) - cost.empty;
        f.in_place = (s.rounds - s.tiny_rounds) * cost.latency + s.tiny_rounds * tiny.latency;
        figures.searches.push_back(f);
    }
    return figures;
}

}  // namespace bench
