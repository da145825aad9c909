// The unit's chain latency for each kind of round the walks make: a
// dependent chain of exactly `rounds` rounds of that kind, each with the
// walk's own store at the format's width (on the x87 the fwait after it) and
// the integer compare of the stored bits with its branch, as the walks do
// them. In place, the rounds multiply by ½ and by 2 in turn, so that the
// value stays where it started and the compare never ends the chain early,
// and every round needs the one before: the time of a chain is rounds × the
// latency of one round, plus the chain's entry and exit, which a chain of 0
// rounds measures.
//
// That empty chain still makes the one exit every walk makes: it stores its
// start value as its kind's round stores (on the x87 with the fwait), tests
// the stored bits as the round does and leaves by a branch on that test. A
// walk of any length ends so: after its last multiplication, the store, the
// load of the stored bits, the compare and the branch that leaves the loop
// lie on its path, and none of them is in rounds × latency, since a round's
// latency runs along the multiplications alone (each compare runs beside the
// next round). An empty chain that skipped them would hold a walk to less
// than the least it can take. The empty chain's branch is one the core
// predicts, where a real walk's exit is not: the floor stays below what any
// walk can reach. A walk to zero makes its last rounds on subnormal values,
// which the unit may take longer over; the "tiny" kinds are the same rounds
// with the value (or on the x87, the stored value) subnormal. Along a walk's
// path instead (from 1 or 1 + epsilon, halving or doubling), a chain takes
// the values of a walk of as many rounds and ends where the walk does: on
// SSE its first subnormal result then costs it what it costs the walk
// (walks.cpp), which no chain in place can show.
//
// The rounds go in pairs, as the walks' loops do, with a count of the pairs
// left; an odd count enters the first pair at its second round. x86-64 only
// (the benchmark is not built for i386).
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/float_format.h"
#include "core/x87_rounds.h"

#if !defined(__x86_64__)
#error "the chain kernels are written for x86-64"
#endif

namespace bench {

enum class RoundKind : std::uint8_t {
    X87Single,        // fmul, fsts, fwait, compare
    X87Double,        // fmul, fstl, fwait, compare
    X87Extended,      // fmul, fld st(0) and fstpt (the 80-bit store that keeps st(0)), fwait, compare
    X87SingleSum,     // fmul, then 1 + it stored (fld1, fadd, fstps), fwait, compare with 1
    X87DoubleSum,     // the same with fstpl
    X87ExtendedSum,   // the same with fstpt
    SseSingle,        // mulss, movss to memory, compare
    SseDouble,        // mulsd, movsd to memory, compare
    SseSingleSum,     // mulss, then 1 + it (addss) stored, compare with 1
    SseDoubleSum,     // mulsd, addsd, movsd, compare with 1
    X87SingleTiny,    // X87Single storing a subnormal single
    X87DoubleTiny,    // X87Double storing a subnormal double
    X87ExtendedTiny,  // X87Extended on a subnormal extended
    SseSingleTiny,    // SseSingle on a subnormal single
    SseDoubleTiny,    // SseDouble on a subnormal double
};

inline constexpr RoundKind kRoundKinds[] = {
    RoundKind::X87Single,       RoundKind::X87Double,      RoundKind::X87Extended,   RoundKind::X87SingleSum,
    RoundKind::X87DoubleSum,    RoundKind::X87ExtendedSum, RoundKind::SseSingle,     RoundKind::SseDouble,
    RoundKind::SseSingleSum,    RoundKind::SseDoubleSum,   RoundKind::X87SingleTiny, RoundKind::X87DoubleTiny,
    RoundKind::X87ExtendedTiny, RoundKind::SseSingleTiny,  RoundKind::SseDoubleTiny,
};

constexpr const char* round_name(RoundKind kind) {
    switch (kind) {
    case RoundKind::X87Single: return "x87 fmul+fsts+fwait+cmp";
    case RoundKind::X87Double: return "x87 fmul+fstl+fwait+cmp";
    case RoundKind::X87Extended: return "x87 fmul+fld+fstpt+fwait+cmp";
    case RoundKind::X87SingleSum: return "x87 fmul+fld1+fadd+fstps+fwait+cmp";
    case RoundKind::X87DoubleSum: return "x87 fmul+fld1+fadd+fstpl+fwait+cmp";
    case RoundKind::X87ExtendedSum: return "x87 fmul+fld1+fadd+fstpt+fwait+cmp";
    case RoundKind::SseSingle: return "mulss+movss+cmp";
    case RoundKind::SseDouble: return "mulsd+movsd+cmp";
    case RoundKind::SseSingleSum: return "mulss+addss+movss+cmp";
    case RoundKind::SseDoubleSum: return "mulsd+addsd+movsd+cmp";
    case RoundKind::X87SingleTiny: return "x87 fmul+fsts+fwait+cmp, subnormal";
    case RoundKind::X87DoubleTiny: return "x87 fmul+fstl+fwait+cmp, subnormal";
    case RoundKind::X87ExtendedTiny: return "x87 fmul+fld+fstpt+fwait+cmp, subnormal";
    case RoundKind::SseSingleTiny: return "mulss+movss+cmp, subnormal";
    case RoundKind::SseDoubleTiny: return "mulsd+movsd+cmp, subnormal";
    }
    return "";
}

// Where a chain's value goes: around its start (the latency chains: ½ and
// 2 in turn), or along a walk's path, over the values a walk of as many
// rounds takes: from 1 halving (the walks to zero and to epsilon), from
// 1 + epsilon halving (the walk to the smallest normal), from 1 doubling
// (the walk to overflow).
enum class Path : std::uint8_t { InPlace, HalvingOne, HalvingOnePlusEpsilon, DoublingOne };

// What a kind of round works on: the format stored, the unit, whether it
// stores the sum 1 + x (the walks to epsilon) and whether its value is
// subnormal.
struct RoundTraits {
    core::FloatKind format;
    bool sse;
    bool sum;
    bool tiny;
};

constexpr RoundTraits traits_of(RoundKind kind) {
    using core::FloatKind;
    switch (kind) {
    case RoundKind::X87Single: return {FloatKind::Single, false, false, false};
    case RoundKind::X87Double: return {FloatKind::Double, false, false, false};
    case RoundKind::X87Extended: return {FloatKind::Extended, false, false, false};
    case RoundKind::X87SingleSum: return {FloatKind::Single, false, true, false};
    case RoundKind::X87DoubleSum: return {FloatKind::Double, false, true, false};
    case RoundKind::X87ExtendedSum: return {FloatKind::Extended, false, true, false};
    case RoundKind::SseSingle: return {FloatKind::Single, true, false, false};
    case RoundKind::SseDouble: return {FloatKind::Double, true, false, false};
    case RoundKind::SseSingleSum: return {FloatKind::Single, true, true, false};
    case RoundKind::SseDoubleSum: return {FloatKind::Double, true, true, false};
    case RoundKind::X87SingleTiny: return {FloatKind::Single, false, false, true};
    case RoundKind::X87DoubleTiny: return {FloatKind::Double, false, false, true};
    case RoundKind::X87ExtendedTiny: return {FloatKind::Extended, false, false, true};
    case RoundKind::SseSingleTiny: return {FloatKind::Single, true, false, true};
    case RoundKind::SseDoubleTiny: return {FloatKind::Double, true, false, true};
    }
    return {FloatKind::Single, false, false, false};
}

// The C++ type of a format.
template <core::FloatKind F> using ValueOf =
    std::conditional_t<F == core::FloatKind::Single, float,
                       std::conditional_t<F == core::FloatKind::Double, double, long double>>;

namespace chain_detail {

// The start values, in the register's type R (the format itself on SSE,
// extended on the x87) for rounds that store format T. In place the value
// starts at ¾ and stays between ⅜ and 1½, so that neither it nor 1 + it is
// 0 or has 1's significand (2 has, in extended). A tiny kind starts at a
// power of two halfway down T's subnormals: stored, it and its half are
// both subnormal and exact.
template <class R> inline constexpr R kThreeQuarters = 0.75;
template <class T> constexpr int tiny_exponent() {
    constexpr const core::FloatFormat& f = core::FormatOf<T>::value;
    return f.smallest_normal_exponent() - f.significand_bits / 2;
}
template <class T, class R> inline const R kTiny = core::power_of_two<R>(tiny_exponent<T>());
template <class T, class R>
inline const R kOnePlusEpsilon = core::kOne<T> +
                                 core::normal_power_of_two<T>(1 - core::FormatOf<T>::value.significand_bits);

template <class T, class R> const R& start_of(bool tiny, Path path) {
    if (tiny) return kTiny<T, R>;
    switch (path) {
    case Path::InPlace: return kThreeQuarters<R>;
    case Path::HalvingOnePlusEpsilon: return kOnePlusEpsilon<T, R>;
    case Path::HalvingOne:
    case Path::DoublingOne: return core::kOne<R>;
    }
    return core::kOne<R>;
}

// Single's 1 as stored, the immediate of its sums' test.
inline constexpr std::uint32_t kOneLowWord = core::x87::low_word_of_one<float>();

// The x87 chains: st(0) the value (start: an m80), st(1) and st(2) the
// factors of a pair's rounds (m32: first, second). ROUND(F) is one round by
// st(F); it ends with the walk's test, which sets the zero flag at the
// walk's stop (a stored 0, or a sum of 1): never in place, and along a path
// at the last round at most, where the count ends the chain too.
// NOLINTBEGIN(bugprone-macro-parentheses)
// clang-format off
#define BENCH_X87_CHAIN(ROUND, EXIT)                                                                                   \
    asm volatile("flds %[second]\n\tflds %[first]\n\tfldt %[start]\n\ttestl %[pairs], %[pairs]\n\tjnz 4f\n\t"           \
                 EXIT "\n\tje 2f\n\tjmp 2f\n"                                                                          \
                 "4:\n\ttestl $1, %[odd]\n\tjnz 3f\n\t.p2align 6\n"                                                     \
                 "1:\n\t" ROUND("1") "\n\tje 2f\n"                                                                     \
                 "3:\n\t" ROUND("2") "\n\tje 2f\n\tdecl %[pairs]\n\tjnz 1b\n"                                          \
                 "2:\n\tfstp %%st(0)\n\tfstp %%st(0)\n\tfstp %%st(0)"                                                  \
                 : [pairs] "+r"(pairs), [s] "=&r"(scratch)                                                             \
                 : [p] "r"(&slot), [odd] "r"(rounds), [first] "m"(first), [second] "m"(second), [start] "m"(start),    \
                   [one_quad] "r"(one_quad), [one_low] "i"(kOneLowWord)                                                \
                 : "cc", "memory", "st", "st(1)", "st(2)", "st(3)")
#define BENCH_X87_KEPT(F, STORE, TEST) "fmul %%st(" F "), %%st\n\t" STORE "\n\tfwait\n\t" TEST
#define BENCH_X87_SUM(F, SFX, TEST) "fmul %%st(" F "), %%st\n\t" BENCH_X87_SUM_STORED(SFX, TEST)
#define BENCH_X87_SUM_STORED(SFX, TEST) "fld1\n\tfadd %%st(1), %%st\n\tfstp" SFX " (%[p])\n\tfwait\n\t" TEST
#define BENCH_ZERO_4 "cmpl $0, (%[p])"
#define BENCH_ZERO_8 "movl 4(%[p]), %[s]\n\torl (%[p]), %[s]"
#define BENCH_ONE_4 "cmpl %[one_low], (%[p])"
#define BENCH_ONE_8 "cmpq %[one_quad], (%[p])"
#define BENCH_X87_SINGLE(F) BENCH_X87_KEPT(F, "fsts (%[p])", BENCH_ZERO_4)
#define BENCH_X87_DOUBLE(F) BENCH_X87_KEPT(F, "fstl (%[p])", BENCH_ZERO_8)
#define BENCH_X87_EXTENDED(F) BENCH_X87_KEPT(F, "fld %%st(0)\n\tfstpt (%[p])", BENCH_ZERO_8)
#define BENCH_X87_SINGLE_SUM(F) BENCH_X87_SUM(F, "s", BENCH_ONE_4)
#define BENCH_X87_DOUBLE_SUM(F) BENCH_X87_SUM(F, "l", BENCH_ONE_8)
#define BENCH_X87_EXTENDED_SUM(F) BENCH_X87_SUM(F, "t", BENCH_ONE_8)
// The same rounds without their multiplication: the start value stored and
// tested, the exit of a walk of 0 rounds.
#define BENCH_X87_SINGLE_EXIT "fsts (%[p])\n\tfwait\n\t" BENCH_ZERO_4
#define BENCH_X87_DOUBLE_EXIT "fstl (%[p])\n\tfwait\n\t" BENCH_ZERO_8
#define BENCH_X87_EXTENDED_EXIT "fld %%st(0)\n\tfstpt (%[p])\n\tfwait\n\t" BENCH_ZERO_8
#define BENCH_X87_SINGLE_SUM_EXIT BENCH_X87_SUM_STORED("s", BENCH_ONE_4)
#define BENCH_X87_DOUBLE_SUM_EXIT BENCH_X87_SUM_STORED("l", BENCH_ONE_8)
#define BENCH_X87_EXTENDED_SUM_EXIT BENCH_X87_SUM_STORED("t", BENCH_ONE_8)

// The SSE chains: xmm0 the value (start), xmm1 and xmm4 the factors, xmm3 1
// (the walks keep 1 in xmm3 and make the sum in xmm2).
#define BENCH_SSE_CHAIN(MOV, ROUND, EXIT)                                                                              \
    asm volatile(MOV " %[first], %%xmm1\n\t" MOV " %[second], %%xmm4\n\t" MOV " %[start], %%xmm0\n\t"                  \
                 MOV " %[one], %%xmm3\n\ttestl %[pairs], %[pairs]\n\tjnz 4f\n\t"                                       \
                 EXIT "\n\tje 2f\n\tjmp 2f\n"                                                                          \
                 "4:\n\ttestl $1, %[odd]\n\tjnz 3f\n\t.p2align 6\n"                                                     \
                 "1:\n\t" ROUND("1") "\n\tje 2f\n"                                                                     \
                 "3:\n\t" ROUND("4") "\n\tje 2f\n\tdecl %[pairs]\n\tjnz 1b\n"                                          \
                 "2:"                                                                                                  \
                 : [pairs] "+r"(pairs), [s] "=&r"(scratch)                                                             \
                 : [p] "r"(&slot), [odd] "r"(rounds), [first] "m"(first), [second] "m"(second), [one] "m"(one),        \
                   [start] "m"(start), [one_quad] "r"(one_quad), [one_low] "i"(kOneLowWord)                            \
                 : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4")
#define BENCH_SSE_KEPT(S, MOV, F, TEST) "mul" S " %%xmm" F ", %%xmm0\n\t" BENCH_SSE_KEPT_STORED(MOV, TEST)
#define BENCH_SSE_KEPT_STORED(MOV, TEST) MOV " %%xmm0, (%[p])\n\t" TEST
#define BENCH_SSE_SUM(S, MOV, F, TEST) "mul" S " %%xmm" F ", %%xmm0\n\t" BENCH_SSE_SUM_STORED(S, MOV, TEST)
#define BENCH_SSE_SUM_STORED(S, MOV, TEST)                                                                             \
    "movaps %%xmm3, %%xmm2\n\tadd" S " %%xmm0, %%xmm2\n\t" MOV " %%xmm2, (%[p])\n\t" TEST
#define BENCH_SSE_SINGLE(F) BENCH_SSE_KEPT("ss", "movss", F, BENCH_ZERO_4)
#define BENCH_SSE_DOUBLE(F) BENCH_SSE_KEPT("sd", "movsd", F, BENCH_ZERO_8)
#define BENCH_SSE_SINGLE_SUM(F) BENCH_SSE_SUM("ss", "movss", F, BENCH_ONE_4)
#define BENCH_SSE_DOUBLE_SUM(F) BENCH_SSE_SUM("sd", "movsd", F, BENCH_ONE_8)
#define BENCH_SSE_SINGLE_EXIT BENCH_SSE_KEPT_STORED("movss", BENCH_ZERO_4)
#define BENCH_SSE_DOUBLE_EXIT BENCH_SSE_KEPT_STORED("movsd", BENCH_ZERO_8)
#define BENCH_SSE_SINGLE_SUM_EXIT BENCH_SSE_SUM_STORED("ss", "movss", BENCH_ONE_4)
#define BENCH_SSE_DOUBLE_SUM_EXIT BENCH_SSE_SUM_STORED("sd", "movsd", BENCH_ONE_8)
// clang-format on
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace chain_detail

// One chain of `rounds` rounds of kind K (rounds ≥ 0) along `path`, inline
// where it is called, so that a timed chain is timed as the searches are.
template <RoundKind K> inline void chain(std::int32_t rounds, Path path = Path::InPlace) {
    using namespace chain_detail;
    constexpr RoundTraits kind = traits_of(K);
    using T = ValueOf<kind.format>;
    // The sums' test compares the stored low eight bytes (or single's four)
    // with 1's.
    const std::uint64_t one_quad = core::x87::low_quad_of_one<T>();
    std::int32_t pairs = (rounds + 1) / 2;
    std::uint32_t scratch = 0;
    alignas(16) unsigned char slot[16] = {};
    const bool doubling = path == Path::DoublingOne && !kind.tiny;
    const bool halving = (path == Path::HalvingOne || path == Path::HalvingOnePlusEpsilon) && !kind.tiny;
    constexpr bool single = kind.format == core::FloatKind::Single;
    constexpr bool double_ = kind.format == core::FloatKind::Double;
    if constexpr (kind.sse) {
        const T& first = doubling ? core::kTwo<T> : core::kHalf<T>;
        const T& second = halving ? core::kHalf<T> : core::kTwo<T>;
        const T& one = core::kOne<T>;
        const T& start = start_of<T, T>(kind.tiny, path);
        if constexpr (single && kind.sum)
            BENCH_SSE_CHAIN("movss", BENCH_SSE_SINGLE_SUM, BENCH_SSE_SINGLE_SUM_EXIT);
        else if constexpr (single)
            BENCH_SSE_CHAIN("movss", BENCH_SSE_SINGLE, BENCH_SSE_SINGLE_EXIT);
        else if constexpr (kind.sum)
            BENCH_SSE_CHAIN("movsd", BENCH_SSE_DOUBLE_SUM, BENCH_SSE_DOUBLE_SUM_EXIT);
        else
            BENCH_SSE_CHAIN("movsd", BENCH_SSE_DOUBLE, BENCH_SSE_DOUBLE_EXIT);
    } else {
        // The factors as m32 operands, as the walks load them.
        const float& first = doubling ? core::kTwo<float> : core::kHalf<float>;
        const float& second = halving ? core::kHalf<float> : core::kTwo<float>;
        const long double& start = start_of<T, long double>(kind.tiny, path);
        if constexpr (single && kind.sum)
            BENCH_X87_CHAIN(BENCH_X87_SINGLE_SUM, BENCH_X87_SINGLE_SUM_EXIT);
        else if constexpr (double_ && kind.sum)
            BENCH_X87_CHAIN(BENCH_X87_DOUBLE_SUM, BENCH_X87_DOUBLE_SUM_EXIT);
        else if constexpr (kind.sum)
            BENCH_X87_CHAIN(BENCH_X87_EXTENDED_SUM, BENCH_X87_EXTENDED_SUM_EXIT);
        else if constexpr (single)
            BENCH_X87_CHAIN(BENCH_X87_SINGLE, BENCH_X87_SINGLE_EXIT);
        else if constexpr (double_)
            BENCH_X87_CHAIN(BENCH_X87_DOUBLE, BENCH_X87_DOUBLE_EXIT);
        else
            BENCH_X87_CHAIN(BENCH_X87_EXTENDED, BENCH_X87_EXTENDED_EXIT);
    }
}

// The same, the kind chosen at run time.
inline void run_chain(RoundKind kind, std::int32_t rounds, Path path) {
    switch (kind) {
    case RoundKind::X87Single: chain<RoundKind::X87Single>(rounds, path); break;
    case RoundKind::X87Double: chain<RoundKind::X87Double>(rounds, path); break;
    case RoundKind::X87Extended: chain<RoundKind::X87Extended>(rounds, path); break;
    case RoundKind::X87SingleSum: chain<RoundKind::X87SingleSum>(rounds, path); break;
    case RoundKind::X87DoubleSum: chain<RoundKind::X87DoubleSum>(rounds, path); break;
    case RoundKind::X87ExtendedSum: chain<RoundKind::X87ExtendedSum>(rounds, path); break;
    case RoundKind::SseSingle: chain<RoundKind::SseSingle>(rounds, path); break;
    case RoundKind::SseDouble: chain<RoundKind::SseDouble>(rounds, path); break;
    case RoundKind::SseSingleSum: chain<RoundKind::SseSingleSum>(rounds, path); break;
    case RoundKind::SseDoubleSum: chain<RoundKind::SseDoubleSum>(rounds, path); break;
    case RoundKind::X87SingleTiny: chain<RoundKind::X87SingleTiny>(rounds, path); break;
    case RoundKind::X87DoubleTiny: chain<RoundKind::X87DoubleTiny>(rounds, path); break;
    case RoundKind::X87ExtendedTiny: chain<RoundKind::X87ExtendedTiny>(rounds, path); break;
    case RoundKind::SseSingleTiny: chain<RoundKind::SseSingleTiny>(rounds, path); break;
    case RoundKind::SseDoubleTiny: chain<RoundKind::SseDoubleTiny>(rounds, path); break;
    }
}

#undef BENCH_SSE_DOUBLE_SUM_EXIT
#undef BENCH_SSE_SINGLE_SUM_EXIT
#undef BENCH_SSE_DOUBLE_EXIT
#undef BENCH_SSE_SINGLE_EXIT
#undef BENCH_SSE_SUM_STORED
#undef BENCH_SSE_KEPT_STORED
#undef BENCH_SSE_DOUBLE_SUM
#undef BENCH_SSE_SINGLE_SUM
#undef BENCH_SSE_DOUBLE
#undef BENCH_SSE_SINGLE
#undef BENCH_SSE_SUM
#undef BENCH_SSE_KEPT
#undef BENCH_SSE_CHAIN
#undef BENCH_X87_EXTENDED_SUM_EXIT
#undef BENCH_X87_DOUBLE_SUM_EXIT
#undef BENCH_X87_SINGLE_SUM_EXIT
#undef BENCH_X87_EXTENDED_EXIT
#undef BENCH_X87_DOUBLE_EXIT
#undef BENCH_X87_SINGLE_EXIT
#undef BENCH_X87_SUM_STORED
#undef BENCH_X87_EXTENDED_SUM
#undef BENCH_X87_DOUBLE_SUM
#undef BENCH_X87_SINGLE_SUM
#undef BENCH_X87_EXTENDED
#undef BENCH_X87_DOUBLE
#undef BENCH_X87_SINGLE
#undef BENCH_ONE_8
#undef BENCH_ONE_4
#undef BENCH_ZERO_8
#undef BENCH_ZERO_4
#undef BENCH_X87_SUM
#undef BENCH_X87_KEPT
#undef BENCH_X87_CHAIN

}  // namespace bench
