// The searches' loops on the SSE unit, for single and double, each one block
// of assembly with the same interface as the x87 loops (core/x87_rounds.h).
// An SSE register holds a value of the format itself, rounded as the store
// stores it (flushed to zero under FTZ, read as zero under DAZ), so the value
// walked stays in xmm0, the factor in xmm1; each round multiplies it, stores
// it and compares the stored bits as integers. The walk to zero stores its
// rounds into two places in turn, so that the one before the last is still
// there; the walk to epsilon keeps the value its last round halved in a
// register; scale_while_exact builds the value before
// the last round from the bits every store before it had (all of them
// compared). The halving loops do their rounds in pairs, as the x87 loops
// do (the walk to epsilon too: see halve_to_epsilon in x87_rounds.h). The
// unit's exceptions are expected masked: there is no delivery of SSE faults.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/x87_rounds.h"

// GCC uses no SSE register when it does not target SSE (i386 without -msse)
// and then refuses them as clobbers.
#ifdef __SSE__
#define CORE_SSE_XMM , "xmm0", "xmm1", "xmm2", "xmm3"
#else
#define CORE_SSE_XMM
#endif

namespace core::sse {

using x87::LoopEnd;
using x87::StoredWords;

template <class T> LoopEnd halve_to_zero(T& num, T& previous, std::int32_t bound);
template <class T> LoopEnd halve_to_epsilon(T& num, T& previous, T& box, std::int32_t bound);
template <class T> std::int32_t scale_while_exact(const T& start, const float& factor, T& dest, std::int32_t& count,
                                                  T& previous, std::int32_t bound);
template <class T> void store_sum(T& out, const T& a, const T& b);
template <class T> void store_product(T& out, const T& a, const T& b);

// S is the scalar suffix: ss (single) or sd (double); MOV its move. The
// tests are those of the x87 loops, but IS_ZERO(D) tests the store at
// D(%[p]), and IS_ONE(NEXT) may jump to NEXT when the stored value is not 1.
// Few registers: i386 has six for the operands and the compiler's own.
// NOLINTBEGIN(bugprone-macro-parentheses)
// clang-format off
#define CORE_SSE_ROUNDS(T, S, MOV, IS_ZERO, IS_EXPECTED)                                                               \
    template <> inline LoopEnd halve_to_zero<T>(T & num, T & previous, std::int32_t bound) {                           \
        const std::int32_t rounds = bound > 1 ? bound : 1;                                                             \
        std::int32_t left = (rounds + 1) / 2;                                                                          \
        std::uint32_t scratch = 0;                                                                                     \
        T stores[2] = {1, 1}; /* each pair's first round, its second */                                                \
        std::int32_t in_pair = 2;                                                                                      \
        asm volatile(MOV " %[half], %%xmm1\n\t" MOV " %[one], %%xmm0\n\ttestl $1, %[rounds]\n\tjnz 3f\n\t.p2align 6\n" \
                     "1:\n\tmul" S " %%xmm1, %%xmm0\n\t" MOV " %%xmm0, (%[p])\n\t" IS_ZERO("0") "\n\tje 5f\n"          \
                     "3:\n\tmul" S " %%xmm1, %%xmm0\n\t" MOV " %%xmm0, %c[size](%[p])\n\t" IS_ZERO("%c[size]") "\n\t"  \
                     "je 2f\n\tdecl %[left]\n\tjnz 1b\n\tjmp 2f\n"                                                     \
                     "5:\n\tdecl %[in_pair]\n"                                                                          \
                     "2:"                                                                                              \
                     : [left] "+&r"(left), [in_pair] "+&rm"(in_pair), [s] "=&r"(scratch)                                \
                     : [p] "r"(stores), [size] "i"(sizeof(T)), [half] "m"(core::kHalf<T>), [one] "m"(core::kOne<T>),   \
                       [rounds] "rm"(rounds)                                                                           \
                     : "cc", "memory" CORE_SSE_XMM);                                                                   \
        return x87::last_of_pair(rounds, left, in_pair, stores[0], stores[1], num, previous);                          \
    }                                                                                                                  \
    template <>                                                                                                        \
    inline std::int32_t scale_while_exact<T>(const T& start, const float& factor, T& dest, std::int32_t& count,        \
                                             T& previous, std::int32_t bound) {                                        \
        const StoredWords<T> first = StoredWords<T>::of(start);                                                        \
        const std::uint32_t step = factor > 1 ? StoredWords<T>::exponent_unit() : 0U - StoredWords<T>::exponent_unit(); \
        std::uint32_t expected = first.exponent_word;                                                                  \
        /* The factor and the start straight from memory that no store has */                                          \
        /* just written: a copy of either on the stack puts a store and a */                                           \
        /* load before the first round. */                                                                             \
        const T& scale = factor > 1 ? core::kTwo<T> : core::kHalf<T>;                                                  \
        std::uint32_t scratch = 0;                                                                                     \
        const std::int32_t rounds = bound > 1 ? bound : 1;                                                             \
        const std::uint32_t expected_at_bound = expected + static_cast<std::uint32_t>(rounds) * step;                  \
        std::memcpy(&dest, &start, sizeof dest);                                                                       \
        asm volatile(MOV " %[scale], %%xmm1\n\t" MOV " %[start], %%xmm0\n\t.p2align 6\n"                               \
                     "1:\n\tmul" S " %%xmm1, %%xmm0\n\t" MOV " %%xmm0, (%[dest])\n\taddl %[step], %[e]\n\t"            \
                     IS_EXPECTED "\n\tcmpl %[e_bound], %[e]\n\tjne 1b\n"                                               \
                     "2:"                                                                                              \
                     : [e] "+&r"(expected), [s] "=&r"(scratch)                                                          \
                     : [start] "m"(start), [scale] "m"(scale), [dest] "r"(&dest), [step] "g"(step),                    \
                       [e_bound] "g"(expected_at_bound), [low] "m"(first.low),                                         \
                       [exponent_at] "i"(StoredWords<T>::exponent_word_offset())                                       \
                     : "cc", "memory" CORE_SSE_XMM);                                                                   \
        /* The rounds done, from the exponent steps taken (see x87_rounds.h); */                                       \
        /* the value before the last from the bits every round before it had. */                                       \
        const std::int32_t steps = static_cast<std::int32_t>(expected - first.exponent_word) /                         \
                                   static_cast<std::int32_t>(StoredWords<T>::exponent_unit());                         \
        const std::int32_t n = factor > 1 ? steps : -steps;                                                            \
        count = n;                                                                                                     \
        const StoredWords<T> before = {first.exponent_word + static_cast<std::uint32_t>(n - 1) * step, first.low,      \
                                       first.high};                                                                    \
        previous = before.value();                                                                                     \
        return n;                                                                                                      \
    }                                                                                                                  \
    template <> inline void store_sum<T>(T & out, const T& a, const T& b) {                                            \
        asm volatile(MOV " %[a], %%xmm0\n\tadd" S " %[b], %%xmm0\n\t" MOV " %%xmm0, %[out]"                            \
                     : [out] "=m"(out) : [a] "m"(a), [b] "m"(b) : "memory" CORE_SSE_XMM);                              \
    }                                                                                                                  \
    template <> inline void store_product<T>(T & out, const T& a, const T& b) {                                        \
        asm volatile(MOV " %[a], %%xmm0\n\tmul" S " %[b], %%xmm0\n\t" MOV " %%xmm0, %[out]"                            \
                     : [out] "=m"(out) : [a] "m"(a), [b] "m"(b) : "memory" CORE_SSE_XMM);                              \
    }

// The walk to epsilon in pairs (see x87_rounds.h), with 1 kept in xmm3, so
// that the round's only load is the test's; ONE_IN is the input operand its
// test reads, if any. On x86-64 each round keeps the value it halves in
// xmm4 (a register copy, off the chain of the halvings), so that the walk's
// last act is two stores and no arithmetic waits for the loop's exit:
// previous is that value, 2^(1 − count), every halving before the last
// being exact (see epsilon_walk_end), which i386 builds from the count, as
// the x87's walks do: its registers do not hold previous's address beside
// the loop's own.
#if defined(__x86_64__)
#define CORE_SSE_KEEP_HALVED "movaps %%xmm0, %%xmm4\n\t"
#define CORE_SSE_STORE_HALVED(MOV) "\n\t" MOV " %%xmm4, %[previous]"
#define CORE_SSE_HALVED_OUT , [previous] "=m"(previous)
#define CORE_SSE_HALVED_XMM , "xmm4"
#define CORE_SSE_EPSILON_END(end) (end)
#else
#define CORE_SSE_KEEP_HALVED
#define CORE_SSE_STORE_HALVED(MOV)
#define CORE_SSE_HALVED_OUT
#define CORE_SSE_HALVED_XMM
#define CORE_SSE_EPSILON_END(end) x87::epsilon_walk_end(end, previous)
#endif
#define CORE_SSE_EPSILON_ROUND(S, MOV)                                                                                 \
    CORE_SSE_KEEP_HALVED "mul" S " %%xmm1, %%xmm0\n\tmovaps %%xmm3, %%xmm2\n\tadd" S " %%xmm0, %%xmm2\n\t" MOV       \
    " %%xmm2, (%[box])\n\t"
#define CORE_SSE_EPSILON_IN_PAIRS(T, S, MOV, IS_ONE, ONE_IN)                                                           \
    template <> inline LoopEnd halve_to_epsilon<T>(T & num, T & previous, T & box, std::int32_t bound) {               \
        const std::int32_t rounds = bound > 1 ? bound : 1;                                                             \
        std::int32_t left = (rounds + 1) / 2;                                                                          \
        std::int32_t count = 0;                                                                                        \
        asm volatile(MOV " %[half], %%xmm1\n\t" MOV " %[one], %%xmm0\n\t" MOV " %[one], %%xmm3\n\t"                    \
                     "testl $1, %[rounds]\n\tjnz 3f\n\t.p2align 6\n"                                                   \
                     "1:\n\t" CORE_SSE_EPSILON_ROUND(S, MOV) "incl %[count]\n\t" IS_ONE("3f") "\n\tje 2f\n"           \
                     "3:\n\t" CORE_SSE_EPSILON_ROUND(S, MOV) "incl %[count]\n\t" IS_ONE("6f") "\n\tje 2f\n"           \
                     "6:\n\tdecl %[left]\n\tjnz 1b\n"                                                                   \
                     "2:\n\t" MOV " %%xmm0, %[num]" CORE_SSE_STORE_HALVED(MOV)                                          \
                     : [left] "+&r"(left), [count] "+&r"(count), [num] "=m"(num) CORE_SSE_HALVED_OUT                    \
                     : [box] "r"(&box), [half] "m"(core::kHalf<T>), [one] "m"(core::kOne<T>), [rounds] "rm"(rounds),   \
                       [one_low] "i"(x87::low_word_of_one<T>()), [one_high] "i"(x87::high_word_of_one<T>()) ONE_IN     \
                     : "cc", "memory" CORE_SSE_XMM CORE_SSE_HALVED_XMM);                                               \
        /* A walk that did not end made every round: its count is the bound. */                                       \
        return CORE_SSE_EPSILON_END((LoopEnd{count, left != 0}));                                                      \
    }

#define CORE_SSE_ZERO_4(D) "cmpl $0, " D "(%[p])"
#define CORE_SSE_ZERO_8(D) "movl 4+" D "(%[p]), %[s]\n\torl " D "(%[p]), %[s]"
#define CORE_SSE_ONE_4(NEXT) "cmpl %[one_low], (%[box])"
// Double's test as on the x87 (see x87_rounds.h): on x86-64 one compare,
// on i386 two words.
#if defined(__x86_64__)
#define CORE_SSE_ONE_8(NEXT) "cmpq %[one_quad], (%[box])"
#define CORE_SSE_ONE_QUAD_IN , [one_quad] "r"(x87::low_quad_of_one<double>())
CORE_SSE_EPSILON_IN_PAIRS(double, "sd", "movsd", CORE_SSE_ONE_8, CORE_SSE_ONE_QUAD_IN)
#undef CORE_SSE_ONE_QUAD_IN
#else
#define CORE_SSE_ONE_8(NEXT) "cmpl %[one_low], (%[box])\n\tjne " NEXT "\n\tcmpl %[one_high], 4(%[box])"
CORE_SSE_EPSILON_IN_PAIRS(double, "sd", "movsd", CORE_SSE_ONE_8, )
#endif
CORE_SSE_EPSILON_IN_PAIRS(float, "ss", "movss", CORE_SSE_ONE_4, )
CORE_SSE_ROUNDS(float, "ss", "movss", CORE_SSE_ZERO_4, "cmpl %[e], %c[exponent_at](%[dest])\n\tjne 2f")
CORE_SSE_ROUNDS(double, "sd", "movsd", CORE_SSE_ZERO_8,
                "movl (%[dest]), %[s]\n\tcmpl %[low], %[s]\n\tjne 2f\n\tcmpl %[e], %c[exponent_at](%[dest])\n\tjne 2f")

#undef CORE_SSE_ONE_8
#undef CORE_SSE_ONE_4
#undef CORE_SSE_ZERO_8
#undef CORE_SSE_ZERO_4
#undef CORE_SSE_ROUNDS
#undef CORE_SSE_EPSILON_IN_PAIRS
#undef CORE_SSE_EPSILON_ROUND
// clang-format on
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace core::sse

#undef CORE_SSE_XMM
#undef CORE_SSE_KEEP_HALVED
#undef CORE_SSE_STORE_HALVED
#undef CORE_SSE_HALVED_OUT
#undef CORE_SSE_HALVED_XMM
#undef CORE_SSE_EPSILON_END
