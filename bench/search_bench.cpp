// Each search on each format against its bare loop: a loop that does only
// the x87 work one round needs (load, halve or double, store, wait, compare)
// the same number of times; main.cpp gives their ratios. Xinf runs with
// overflow masked here, so that it ends by storing infinity instead of
// faulting (a fault costs a signal round trip).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/searches.h"
#include "core/x87.h"

namespace {

constexpr std::uint16_t kOverflowMasked = core::kFloatSetting | 0x08;

// Baseline rounds: what one round of a search costs at the least. The macro
// pastes a type and an instruction suffix, which cannot be parenthesised; the
// instruction sequences are laid out by hand.
// NOLINTBEGIN(bugprone-macro-parentheses)
// clang-format off
// One round: load, halve or double (OP), store, wait, reload and compare.
#define BASELINE_ROUND(T, SFX, NAME, OP)                                                                               \
    void NAME(T& num, int rounds) {                                                                                    \
        for (int i = 0; i < rounds; ++i)                                                                               \
            asm volatile("fld" SFX " %[num]\n\t" OP " %[two]\n\tfstp" SFX " %[num]\n\tfwait\n\t"                       \
                         "fld" SFX " %[num]\n\tfldz\n\tfucomip %%st(1), %%st\n\tfstp %%st(0)"                          \
                         : [num] "+m"(num)                                                                             \
                         : [two] "m"(core::x87::kTwo)                                                                  \
                         : "cc", "st", "st(1)");                                                                       \
    }

#define BASELINE_ROUNDS(T, SFX)                                                                                        \
    BASELINE_ROUND(T, SFX, halve_baseline, "fdivs")                                                                    \
    BASELINE_ROUND(T, SFX, double_baseline, "fmuls")                                                                   \
    void eps_baseline(T& num, T& box, int rounds) {                                                                    \
        for (int i = 0; i < rounds; ++i)                                                                               \
            asm volatile("fld" SFX " %[num]\n\tfdivs %[two]\n\tfstp" SFX " %[num]\n\tfwait\n\t"                        \
                         "fld" SFX " %[num]\n\tfld1\n\tfaddp\n\tfstp" SFX " %[box]\n\tfwait\n\t"                       \
                         "fld" SFX " %[box]\n\tfld1\n\tfucomip %%st(1), %%st\n\tfstp %%st(0)"                          \
                         : [num] "+m"(num), [box] "=m"(box)                                                            \
                         : [two] "m"(core::x87::kTwo)                                                                  \
                         : "cc", "st", "st(1)");                                                                       \
    }

BASELINE_ROUNDS(float, "s")
BASELINE_ROUNDS(double, "l")
BASELINE_ROUNDS(long double, "t")
// clang-format on
// NOLINTEND(bugprone-macro-parentheses)

template <class T> int x0_rounds() { return -core::FormatOf<T>::value.smallest_subnormal_exponent() + 1; }
template <class T> int eps_rounds() { return core::FormatOf<T>::value.significand_bits; }
template <class T> int inf_rounds() { return core::FormatOf<T>::value.largest_power_exponent() + 2; }

template <class T> void BM_X0(benchmark::State& state) {
    core::x87::reset_and_load(core::kFloatSetting);
    T num;
    T temp;
    std::int32_t count;
    for (auto _ : state) benchmark::DoNotOptimize(core::X0(num, temp, count));
}
template <class T> void BM_X0_baseline(benchmark::State& state) {
    core::x87::reset_and_load(core::kFloatSetting);
    for (auto _ : state) {
        T num = 1;
        halve_baseline(num, x0_rounds<T>());
        benchmark::DoNotOptimize(num);
    }
}
template <class T> void BM_Xeps(benchmark::State& state) {
    core::x87::reset_and_load(core::kFloatSetting);
    T num;
    T temp;
    T box;
    std::int32_t count;
    for (auto _ : state) benchmark::DoNotOptimize(core::Xeps(num, temp, box, count));
}
template <class T> void BM_Xeps_baseline(benchmark::State& state) {
    core::x87::reset_and_load(core::kFloatSetting);
    for (auto _ : state) {
        T num = 1;
        T box;
        eps_baseline(num, box, eps_rounds<T>());
        benchmark::DoNotOptimize(box);
    }
}
template <class T> void BM_Xinf(benchmark::State& state) {
    core::x87::reset_and_load(kOverflowMasked);
    T num;
    T temp;
    std::int32_t count;
    for (auto _ : state) benchmark::DoNotOptimize(core::Xinf(num, temp, count));
    core::x87::reset_and_load(core::kFloatSetting);
}
template <class T> void BM_Xinf_baseline(benchmark::State& state) {
    core::x87::reset_and_load(kOverflowMasked);
    for (auto _ : state) {
        T num = 1;
        double_baseline(num, inf_rounds<T>());
        benchmark::DoNotOptimize(num);
    }
    core::x87::reset_and_load(core::kFloatSetting);
}

#define SEARCH_BENCHMARKS(T)                 \
    BENCHMARK_TEMPLATE(BM_X0, T);            \
    BENCHMARK_TEMPLATE(BM_X0_baseline, T);   \
    BENCHMARK_TEMPLATE(BM_Xeps, T);          \
    BENCHMARK_TEMPLATE(BM_Xeps_baseline, T); \
    BENCHMARK_TEMPLATE(BM_Xinf, T);          \
    BENCHMARK_TEMPLATE(BM_Xinf_baseline, T);

SEARCH_BENCHMARKS(float)
SEARCH_BENCHMARKS(double)
SEARCH_BENCHMARKS(long double)

}  // namespace
