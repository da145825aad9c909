// Each search on each format and unit against its bare loop, the least a
// walk can do: the factor loaded once, then per round the round's operation,
// a store at the format's width (and on the x87 fwait), and an integer
// compare of the stored bits that ends the loop; main.cpp gives their ratios.
// Xinf runs with overflow masked here, so that it ends by storing infinity
// instead of faulting (a fault costs a signal round trip).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/searches.h"
#include "core/sse.h"
#include "core/x87.h"

namespace {

constexpr std::uint16_t kOverflowMasked = core::kFloatSetting | 0x08;
constexpr std::uint32_t kSseMasked = core::sse::kAllExceptionMasks;

// The factors as the loops load them: an m32 on the x87 (flds), the
// format's own on SSE (F below).
template <class T> struct Factors {
    static constexpr T half = 0.5;
    static constexpr T two = 2;
};

// The bare loops of one unit and format. ONE loads the 1 that the walk to
// epsilon adds, once (on SSE into xmm3; the x87 has fld1); KEEP stores st(0)
// or xmm0 without losing it; IS_ZERO, IS_ONE and IS_INF set the zero flag when the stored
// value at (%[p]) is 0, 1 or infinity; MUL multiplies the walked value by
// the factor. The macro pastes instruction text, which cannot be
// parenthesised; the instruction sequences are laid out by hand.
// NOLINTBEGIN(bugprone-macro-parentheses)
// clang-format off
#define BARE_LOOPS(NS, T, F, LOAD, ONE, END, MUL, KEEP, ONE_PLUS, IS_ZERO, IS_ONE, IS_INF, ...)                        \
    namespace NS {                                                                                                     \
    void x0_bare(T& num) {                                                                                             \
        asm volatile(LOAD "\t.p2align 6\n1:\n\t" MUL "\n\t" KEEP "\n\t" IS_ZERO "\n\tjne 1b" END                       \
                     : : [p] "r"(&num), [factor] "m"(Factors<F>::half), [one] "m"(core::kOne<T>)                       \
                     : "cc", "memory", __VA_ARGS__);                                                                   \
    }                                                                                                                  \
    void eps_bare(T& box) {                                                                                            \
        asm volatile(LOAD ONE "\t.p2align 6\n1:\n\t" MUL "\n\t" ONE_PLUS "\n\t" IS_ONE "\n\tjne 1b" END                \
                     : : [p] "r"(&box), [factor] "m"(Factors<F>::half), [one] "m"(core::kOne<T>) ONE_QUAD(T)           \
                     : "cc", "memory", __VA_ARGS__);                                                                   \
    }                                                                                                                  \
    void inf_bare(T& num) {                                                                                            \
        asm volatile(LOAD "\t.p2align 6\n1:\n\t" MUL "\n\t" KEEP "\n\t" IS_INF "\n\tjne 1b" END                        \
                     : : [p] "r"(&num), [factor] "m"(Factors<F>::two), [one] "m"(core::kOne<T>)                        \
                     : "cc", "memory", __VA_ARGS__);                                                                   \
    }                                                                                                                  \
    /* Halve 1 + eps until its lowest bit is gone, then 1 as often. */                                                 \
    void norm_bare(T& num, const T& start) {                                                                           \
        std::int32_t rounds = 0;                                                                                       \
        asm volatile(LOAD "\t.p2align 6\n1:\n\t" MUL "\n\t" KEEP "\n\tincl %[n]\n\ttestl $1, (%[p])\n\tjnz 1b" END     \
                     : [n] "+r"(rounds) : [p] "r"(&num), [factor] "m"(Factors<F>::half), [one] "m"(start)              \
                     : "cc", "memory", __VA_ARGS__);                                                                   \
        asm volatile(LOAD "\t.p2align 6\n1:\n\t" MUL "\n\t" KEEP "\n\tdecl %[n]\n\tjnz 1b" END                         \
                     : [n] "+r"(rounds) : [p] "r"(&num), [factor] "m"(Factors<F>::half), [one] "m"(core::kOne<T>)      \
                     : "cc", "memory", __VA_ARGS__);                                                                   \
    }                                                                                                                  \
    }

// 1 + x is 1 when the low eight bytes are 1's (for extended its
// significand): on x86-64 one compare with the bits in a register, on i386
// the two words, the high one against HIGH.
#if defined(__x86_64__)
#define ONE_QUAD(T) , [one_quad] "r"(core::x87::low_quad_of_one<T>())
#define QUAD_ONE(HIGH) "cmpq %[one_quad], (%[p])"
#else
#define ONE_QUAD(T)
#define QUAD_ONE(HIGH) "movl 4(%[p]), %%eax\n\txorl " HIGH ", %%eax\n\torl (%[p]), %%eax"
#endif
#define X87_LOAD(SFX) "flds %[factor]\n\tfld" SFX " %[one]\n"
#define X87_ONE_PLUS(SFX) "fld1\n\tfadd %%st(1), %%st\n\tfstp" SFX " (%[p])\n\tfwait"
#define X87_END "\n\tfstp %%st(0)\n\tfstp %%st(0)"
#define X87_MUL "fmul %%st(1), %%st"
#define X87_CLOBBERS "st", "st(1)", "st(2)"
#define WORDS_ZERO "movl 4(%[p]), %%eax\n\torl (%[p]), %%eax"
BARE_LOOPS(x87_loops, float, float, X87_LOAD("s"), "", X87_END, X87_MUL, "fsts (%[p])\n\tfwait", X87_ONE_PLUS("s"),
           "cmpl $0, (%[p])", "cmpl $0x3F800000, (%[p])", "cmpl $0x7F800000, (%[p])", X87_CLOBBERS)
BARE_LOOPS(x87_loops, double, float, X87_LOAD("l"), "", X87_END, X87_MUL, "fstl (%[p])\n\tfwait", X87_ONE_PLUS("l"), WORDS_ZERO,
           QUAD_ONE("$0x3FF00000"), "cmpl $0x7FF00000, 4(%[p])", X87_CLOBBERS, "eax")
BARE_LOOPS(x87_loops, long double, float, X87_LOAD("t"), "", X87_END, X87_MUL, "fld %%st(0)\n\tfstpt (%[p])\n\tfwait", X87_ONE_PLUS("t"),
           WORDS_ZERO, QUAD_ONE("$0x80000000"), "cmpw $0x7FFF, 8(%[p])",
           X87_CLOBBERS, "eax")

#define SSE_LOAD(MOV) MOV " %[factor], %%xmm1\n\t" MOV " %[one], %%xmm0\n"
#define SSE_ONE(MOV) "\t" MOV " %[one], %%xmm3\n"
#define SSE_ONE_PLUS(S, MOV) "movaps %%xmm3, %%xmm2\n\tadd" S " %%xmm0, %%xmm2\n\t" MOV " %%xmm2, (%[p])"
#define SSE_CLOBBERS "xmm0", "xmm1", "xmm2", "xmm3"
BARE_LOOPS(sse_loops, float, float, SSE_LOAD("movss"), SSE_ONE("movss"), "", "mulss %%xmm1, %%xmm0", "movss %%xmm0, (%[p])",
           SSE_ONE_PLUS("ss", "movss"), "cmpl $0, (%[p])", "cmpl $0x3F800000, (%[p])", "cmpl $0x7F800000, (%[p])",
           SSE_CLOBBERS)
BARE_LOOPS(sse_loops, double, double, SSE_LOAD("movsd"), SSE_ONE("movsd"), "", "mulsd %%xmm1, %%xmm0", "movsd %%xmm0, (%[p])",
           SSE_ONE_PLUS("sd", "movsd"), WORDS_ZERO, QUAD_ONE("$0x3FF00000"),
           "cmpl $0x7FF00000, 4(%[p])", SSE_CLOBBERS, "eax")
// clang-format on
// NOLINTEND(bugprone-macro-parentheses)

template <class T> T start_of_norm() {
    T start = 0;
    const T one = 1;
    const T eps = core::FormatOf<T>::value.kind == core::FloatKind::Single   ? T(0x1p-23)
                  : core::FormatOf<T>::value.kind == core::FloatKind::Double ? T(0x1p-52)
                                                                             : T(0x1p-63L);
    core::x87::store_sum(start, one, eps);
    return start;
}

template <class T> void BM_X0(benchmark::State& state) {
    core::x87::reset_and_load(core::kFloatSetting);
    T num;
    T temp;
    std::int32_t count;
    for (auto _ : state) benchmark::DoNotOptimize(core::X0(num, temp, count));
}
template <class T> void BM_X0_baseline(benchmark::State& state) {
    core::x87::reset_and_load(core::kFloatSetting);
    T num;
    for (auto _ : state) {
        x87_loops::x0_bare(num);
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
    T box;
    for (auto _ : state) {
        x87_loops::eps_bare(box);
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
    T num;
    for (auto _ : state) {
        x87_loops::inf_bare(num);
        benchmark::DoNotOptimize(num);
    }
    core::x87::reset_and_load(core::kFloatSetting);
}

// The searches that only limreport runs: the smallest normal on the x87,
// and every search on SSE.
template <class T> void BM_Xnorm(benchmark::State& state) {
    core::x87::reset_and_load(core::kFloatSetting);
    T num;
    T temp;
    std::int32_t count;
    const T eps = start_of_norm<T>() - 1;
    for (auto _ : state) benchmark::DoNotOptimize(core::Xnorm(num, temp, eps, count));
}
template <class T> void BM_Xnorm_baseline(benchmark::State& state) {
    core::x87::reset_and_load(core::kFloatSetting);
    T num;
    const T start = start_of_norm<T>();
    for (auto _ : state) {
        x87_loops::norm_bare(num, start);
        benchmark::DoNotOptimize(num);
    }
}

// limreport runs the SSE searches under the MXCSR it found (here the
// default, every exception masked).
template <class T> void BM_X0_sse(benchmark::State& state) {
    core::sse::load_mxcsr(kSseMasked);
    T num;
    T temp;
    std::int32_t count;
    for (auto _ : state) benchmark::DoNotOptimize(core::X0<T, core::OnSse>(num, temp, count));
}
template <class T> void BM_X0_sse_baseline(benchmark::State& state) {
    core::sse::load_mxcsr(kSseMasked);
    T num;
    for (auto _ : state) {
        sse_loops::x0_bare(num);
        benchmark::DoNotOptimize(num);
    }
}
template <class T> void BM_Xeps_sse(benchmark::State& state) {
    core::sse::load_mxcsr(kSseMasked);
    T num;
    T temp;
    T box;
    std::int32_t count;
    for (auto _ : state) benchmark::DoNotOptimize(core::Xeps<T, core::OnSse>(num, temp, box, count));
}
template <class T> void BM_Xeps_sse_baseline(benchmark::State& state) {
    core::sse::load_mxcsr(kSseMasked);
    T box;
    for (auto _ : state) {
        sse_loops::eps_bare(box);
        benchmark::DoNotOptimize(box);
    }
}
template <class T> void BM_Xinf_sse(benchmark::State& state) {
    core::sse::load_mxcsr(kSseMasked);
    T num;
    T temp;
    std::int32_t count;
    for (auto _ : state) benchmark::DoNotOptimize(core::Xinf<T, core::OnSse>(num, temp, count));
}
template <class T> void BM_Xinf_sse_baseline(benchmark::State& state) {
    core::sse::load_mxcsr(kSseMasked);
    T num;
    for (auto _ : state) {
        sse_loops::inf_bare(num);
        benchmark::DoNotOptimize(num);
    }
}
template <class T> void BM_Xnorm_sse(benchmark::State& state) {
    core::sse::load_mxcsr(kSseMasked);
    T num;
    T temp;
    std::int32_t count;
    const T eps = start_of_norm<T>() - 1;
    for (auto _ : state) benchmark::DoNotOptimize(core::Xnorm<T, core::OnSse>(num, temp, eps, count));
}
template <class T> void BM_Xnorm_sse_baseline(benchmark::State& state) {
    core::sse::load_mxcsr(kSseMasked);
    T num;
    const T start = start_of_norm<T>();
    for (auto _ : state) {
        sse_loops::norm_bare(num, start);
        benchmark::DoNotOptimize(num);
    }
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

#define REPORT_SEARCH_BENCHMARKS(T)              \
    BENCHMARK_TEMPLATE(BM_Xnorm, T);             \
    BENCHMARK_TEMPLATE(BM_Xnorm_baseline, T);    \
    BENCHMARK_TEMPLATE(BM_X0_sse, T);            \
    BENCHMARK_TEMPLATE(BM_X0_sse_baseline, T);   \
    BENCHMARK_TEMPLATE(BM_Xeps_sse, T);          \
    BENCHMARK_TEMPLATE(BM_Xeps_sse_baseline, T); \
    BENCHMARK_TEMPLATE(BM_Xinf_sse, T);          \
    BENCHMARK_TEMPLATE(BM_Xinf_sse_baseline, T); \
    BENCHMARK_TEMPLATE(BM_Xnorm_sse, T);         \
    BENCHMARK_TEMPLATE(BM_Xnorm_sse_baseline, T);

REPORT_SEARCH_BENCHMARKS(float)
REPORT_SEARCH_BENCHMARKS(double)
BENCHMARK_TEMPLATE(BM_Xnorm, long double);
BENCHMARK_TEMPLATE(BM_Xnorm_baseline, long double);

template <class T> void x87_bare_loops() {
    T num;
    x87_loops::x0_bare(num);
    x87_loops::eps_bare(num);
    x87_loops::norm_bare(num, start_of_norm<T>());
    x87_loops::inf_bare(num);
}
template <class T> void sse_bare_loops() {
    T num;
    sse_loops::x0_bare(num);
    sse_loops::eps_bare(num);
    sse_loops::norm_bare(num, start_of_norm<T>());
    sse_loops::inf_bare(num);
}

}  // namespace

// The bare loops of every search a run of limreport makes: the x87 formats
// under two control words, SSE's under one, and the probes (three extended
// epsilon walks, four SSE walks to zero).
void report_bare_loops() {
    core::x87::reset_and_load(kOverflowMasked);
    for (int unit = 0; unit < 2; ++unit) {
        x87_bare_loops<float>();
        x87_bare_loops<double>();
        x87_bare_loops<long double>();
    }
    long double box;
    for (int precision = 0; precision < 3; ++precision) x87_loops::eps_bare(box);
    core::x87::reset_and_load(core::kFloatSetting);
    core::sse::load_mxcsr(kSseMasked);
    sse_bare_loops<float>();
    sse_bare_loops<double>();
    float single;
    double double_;
    sse_loops::x0_bare(single);
    for (int i = 0; i < 3; ++i) sse_loops::x0_bare(double_);
}

namespace {}  // namespace
