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
// path instead (from 1, halving or doubling), a chain takes the values of a
// walk of as many rounds and ends where the walk does.
//
// The rounds go in pairs, as the walks' loops do, with a count of the pairs
// left; an odd count enters the first pair at its second round. x86-64 only
// (the benchmark is not built for i386).
#pragma once

#include <cstdint>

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
// 2 in turn), or from 1 down by ½ or up by 2 every round, over the values a
// walk of as many rounds takes.
enum class Path : std::uint8_t { InPlace, Halving, Doubling };

namespace chain_detail {

inline constexpr float kHalf = 0.5F;
inline constexpr float kTwo = 2.0F;
inline constexpr float kOneSingle = 1.0F;
// In place the value starts at ¾ and stays between ⅜ and 1½, so that
// neither it nor 1 + it is 0 or has 1's significand (2 has, in extended);
// for the tiny kinds at a subnormal of the format stored, which stays one
// between its half and its double.
inline constexpr long double kStart = 0.75L;
inline constexpr long double kOneExtended = 1.0L;
inline constexpr float kStartSingle = 0.75F;
inline constexpr double kStartDouble = 0.75;
inline constexpr long double kTinyForSingle = 0x1p-140L;
inline constexpr long double kTinyForDouble = 0x1p-1060L;
inline constexpr long double kTinyExtended = 0x1p-16400L;
inline constexpr float kTinySingle = 0x1p-140F;
inline constexpr double kTinyDouble = 0x1p-1060;
inline constexpr double kHalfDouble = 0.5;
inline constexpr double kTwoDouble = 2.0;
inline constexpr double kOneDouble = 1.0;
// The low eight bytes of 1 as stored: double's whole value, extended's
// significand (integer bit explicit).
inline constexpr std::uint64_t kOneQuadDouble = 0x3FF0000000000000ULL;
inline constexpr std::uint64_t kOneQuadExtended = 0x8000000000000000ULL;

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
                   [one_quad] "r"(one_quad)                                                                            \
                 : "cc", "memory", "st", "st(1)", "st(2)", "st(3)")
#define BENCH_X87_KEPT(F, STORE, TEST) "fmul %%st(" F "), %%st\n\t" STORE "\n\tfwait\n\t" TEST
#define BENCH_X87_SUM(F, SFX, TEST) "fmul %%st(" F "), %%st\n\t" BENCH_X87_SUM_STORED(SFX, TEST)
#define BENCH_X87_SUM_STORED(SFX, TEST) "fld1\n\tfadd %%st(1), %%st\n\tfstp" SFX " (%[p])\n\tfwait\n\t" TEST
#define BENCH_ZERO_4 "cmpl $0, (%[p])"
#define BENCH_ZERO_8 "movl 4(%[p]), %[s]\n\torl (%[p]), %[s]"
#define BENCH_ONE_4 "cmpl $0x3F800000, (%[p])"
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
                   [start] "m"(start), [one_quad] "r"(one_quad)                                                        \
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
    constexpr bool tiny = K == RoundKind::X87SingleTiny || K == RoundKind::X87DoubleTiny ||
                          K == RoundKind::X87ExtendedTiny || K == RoundKind::SseSingleTiny ||
                          K == RoundKind::SseDoubleTiny;
    std::int32_t pairs = (rounds + 1) / 2;
    std::uint32_t scratch = 0;
    alignas(16) unsigned char slot[16] = {};
    const bool in_place = path == Path::InPlace || tiny;
    if constexpr (K == RoundKind::SseSingle || K == RoundKind::SseSingleSum || K == RoundKind::SseSingleTiny) {
        const std::uint64_t one_quad = 0;
        const float& first = path == Path::Doubling ? kTwo : kHalf;
        const float& second = path == Path::Halving ? kHalf : kTwo;
        const float& one = kOneSingle;
        const float& start = tiny ? kTinySingle : in_place ? kStartSingle : kOneSingle;
        if constexpr (K == RoundKind::SseSingleSum)
            BENCH_SSE_CHAIN("movss", BENCH_SSE_SINGLE_SUM, BENCH_SSE_SINGLE_SUM_EXIT);
        else
            BENCH_SSE_CHAIN("movss", BENCH_SSE_SINGLE, BENCH_SSE_SINGLE_EXIT);
    } else if constexpr (K == RoundKind::SseDouble || K == RoundKind::SseDoubleSum || K == RoundKind::SseDoubleTiny) {
        const std::uint64_t one_quad = kOneQuadDouble;
        const double& first = path == Path::Doubling ? kTwoDouble : kHalfDouble;
        const double& second = path == Path::Halving ? kHalfDouble : kTwoDouble;
        const double& one = kOneDouble;
        const double& start = tiny ? kTinyDouble : in_place ? kStartDouble : kOneDouble;
        if constexpr (K == RoundKind::SseDoubleSum)
            BENCH_SSE_CHAIN("movsd", BENCH_SSE_DOUBLE_SUM, BENCH_SSE_DOUBLE_SUM_EXIT);
        else
            BENCH_SSE_CHAIN("movsd", BENCH_SSE_DOUBLE, BENCH_SSE_DOUBLE_EXIT);
    } else {
        const float& first = path == Path::Doubling ? kTwo : kHalf;
        const float& second = path == Path::Halving ? kHalf : kTwo;
        const long double& tiny_start = K == RoundKind::X87SingleTiny   ? kTinyForSingle
                                        : K == RoundKind::X87DoubleTiny ? kTinyForDouble
                                                                        : kTinyExtended;
        const long double& start = tiny ? tiny_start : in_place ? kStart : kOneExtended;
        const std::uint64_t one_quad = K == RoundKind::X87DoubleSum     ? kOneQuadDouble
                                       : K == RoundKind::X87ExtendedSum ? kOneQuadExtended
                                                                        : 0;
        if constexpr (K == RoundKind::X87Single || K == RoundKind::X87SingleTiny)
            BENCH_X87_CHAIN(BENCH_X87_SINGLE, BENCH_X87_SINGLE_EXIT);
        else if constexpr (K == RoundKind::X87Double || K == RoundKind::X87DoubleTiny)
            BENCH_X87_CHAIN(BENCH_X87_DOUBLE, BENCH_X87_DOUBLE_EXIT);
        else if constexpr (K == RoundKind::X87Extended || K == RoundKind::X87ExtendedTiny)
            BENCH_X87_CHAIN(BENCH_X87_EXTENDED, BENCH_X87_EXTENDED_EXIT);
        else if constexpr (K == RoundKind::X87SingleSum)
            BENCH_X87_CHAIN(BENCH_X87_SINGLE_SUM, BENCH_X87_SINGLE_SUM_EXIT);
        else if constexpr (K == RoundKind::X87DoubleSum)
            BENCH_X87_CHAIN(BENCH_X87_DOUBLE_SUM, BENCH_X87_DOUBLE_SUM_EXIT);
        else
            BENCH_X87_CHAIN(BENCH_X87_EXTENDED_SUM, BENCH_X87_EXTENDED_SUM_EXIT);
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
