// The searches' loops on the x87 unit, each one block of assembly.
//
// Why the arithmetic model holds at every optimisation level:
// - The value walked is kept in st(0) from round to round; the factor (½ or
//   2, an m32 constant loaded once from its static) in st(1). Each round
//   multiplies st(0) by the factor and stores it at the format's width (fst,
//   or fstp of a copy), so that it rounds to the format. For single and double
//   the register, with its wider exponent range, stays exact over every walk
//   of these formats, so the value before the last round is st(0) times the
//   inverse factor, exact, computed once at the end. For extended the
//   register is the format itself (it can overflow or go subnormal), so the
//   value before the last round is not in it: scale_while_exact builds it
//   from the bits the loop compared (every store before the last had the
//   start's significand and the exponent word it expected). halve_to_zero
//   stores its rounds in turn into two places, so that the store before the
//   last is still in memory at its end, for every format. The loops then
//   compare the stored bits as integers, never through the unit: for
//   extended all ten bytes (on x86-64 the significand as one quadword
//   against a register, so that the round's only load is the stored value's;
//   on i386 as two words).
// - Halving by multiplying by ½ gives the same value as dividing by 2: both
//   are the correctly rounded exact half (a test runs both over every power
//   of each format in every rounding mode).
// - The register holds what the store stored as long as the store was exact.
//   The loops go on only while it was: halve_to_zero and halve_to_epsilon
//   halve powers of two, exact down to the smallest subnormal, and stop at
//   the first store that rounds (a zero, or 1 + x rounded to 1) or run into
//   their bound, past which the stored value can no longer change (rounding
//   upward, the smallest subnormal halves to itself); scale_while_exact stops
//   at the first store that is not the exact product. So every stored value
//   is the one a walk that reloads each value from memory would store.
// - The unit takes a pending fault only at the next *waiting* float
//   instruction. A store that overflows single or double is flagged at the
//   store itself; the fwait right after it takes the fault there. An extended
//   multiplication that overflows is flagged at the fmul and taken by the
//   fld after it, so that the fstpt does not store. Either way the fault
//   is taken before the count of the round is written, and the destination
//   keeps its old value.
// - At a fault, run_catching_faults' caller finds what it reads in memory:
//   scale_while_exact's destination is the caller's `temp`, which therefore
//   still holds the last value before the overflowing round, and it writes
//   the count (the rounds before it) just before its bound round, the only
//   one that can overflow (the walks start at 1 or 1 + eps; doubling, the
//   bound is the round past the largest power); its loop counts in the
//   expected exponent word alone, and the count returned is the exponent
//   steps it took. The other loops cannot fault under the programs' setting
//   (underflow and precision masked) and write their results once, at the
//   end.
// - Every block declares the x87 registers it pushes: GCC keeps long double
//   values of the caller on the register stack across an asm statement
//   unless told otherwise; with six to eight of them live, an undeclared push
//   overflows the stack, which under the programs' setting is an unmasked
//   invalid operation. Declared, GCC spills whatever would not fit. Every
//   block leaves the stack as it found it, and the memory clobber tells GCC
//   that the blocks read and write the variables through their addresses.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/float_format.h"
#include "core/x87.h"

namespace core::x87 {

// How one walk ended: the rounds done, and whether its stop condition was met
// within its bound.
struct LoopEnd {
    std::int32_t count;
    bool ended;
};

template <class T> struct StoredWords {
    std::uint32_t exponent_word;
    std::uint32_t low;   // the low 32 bits (double, extended)
    std::uint32_t high;  // the significand's high 32 bits (extended)

    static constexpr const FloatFormat& format = FormatOf<T>::value;
    static constexpr bool kExtended = format.kind == FloatKind::Extended;
    // One unit of the exponent field in exponent_word.
    static constexpr std::uint32_t exponent_unit() {
        return kExtended ? 1U : 1U << static_cast<unsigned>((format.significand_bits - 1) % 32);
    }
    // Where exponent_word is stored, from the value's first byte.
    static constexpr std::size_t exponent_word_offset() {
        if constexpr (kExtended) return ExtendedLayout::sign_and_exponent_offset();
        return sizeof(FormatBits<T>) - sizeof(std::uint32_t);
    }
    // The value whose stored bits are these words (the padding of long
    // double zero).
    T value() const {
        T x{};
        if constexpr (kExtended) {
            x = ExtendedLayout{std::uint64_t{high} << 32U | low, static_cast<std::uint16_t>(exponent_word)}.value();
        } else {
            const auto bits = static_cast<FormatBits<T>>(
                static_cast<FormatBits<T>>(exponent_word) << (8 * exponent_word_offset()) | low);
            std::memcpy(&x, &bits, sizeof x);
        }
        return x;
    }
    bool operator==(const StoredWords&) const = default;
    static StoredWords of(const T& x) {
        if constexpr (kExtended) {
            const ExtendedLayout layout = ExtendedLayout::of(x);
            return {layout.sign_and_exponent, static_cast<std::uint32_t>(layout.significand),
                    static_cast<std::uint32_t>(layout.significand >> 32U)};
        } else {
            FormatBits<T> bits = 0;
            std::memcpy(&bits, &x, sizeof bits);
            const auto exponent_word = static_cast<std::uint32_t>(bits >> (8 * exponent_word_offset()));
            return {exponent_word, exponent_word_offset() == 0 ? 0U : static_cast<std::uint32_t>(bits), 0};
        }
    }
};

// The low eight bytes of 1 as stored (single has four; for extended the
// significand, which alone tells 1 + x from 1, the exponent being 1's), for
// a walk to epsilon on x86-64 to compare with one instruction.
template <class T> constexpr std::uint64_t low_quad_of_one() {
    constexpr const FloatFormat& f = FormatOf<T>::value;
    constexpr int fraction_bits = f.significand_bits - 1;
    // Extended's integer bit is explicit; the others' fraction is zero.
    return f.kind == FloatKind::Extended ? std::uint64_t{1} << fraction_bits
                                         : static_cast<std::uint64_t>(f.exponent_bias()) << fraction_bits;
}
static_assert(low_quad_of_one<float>() == std::bit_cast<std::uint32_t>(1.0F));
static_assert(low_quad_of_one<double>() == std::bit_cast<std::uint64_t>(1.0));
// Its two 32-bit words, the immediates of the tests that compare words.
template <class T> constexpr std::uint32_t low_word_of_one() {
    return static_cast<std::uint32_t>(low_quad_of_one<T>());
}
template <class T> constexpr std::uint32_t high_word_of_one() {
    return static_cast<std::uint32_t>(low_quad_of_one<T>() >> 32U);
}

// The halving loops do their rounds in pairs and count the bound down once a
// pair, so that a round has no count and no branch of its own besides its
// test; an odd bound enters the first pair at its second round. The x87
// walk to epsilon in pairs also counts its rounds in a register, an
// integer increment that runs beside the x87 round; the others work the
// count out here: how a loop of `rounds` ended with `left` pairs to go, in
// round `half` (1 or 2) of its pair. A loop leaves a round that met its stop
// condition before counting its pair, so that `left` is 0 only when it ran
// into its bound.
[[gnu::always_inline]] inline LoopEnd pair_rounds_done(std::int32_t rounds, std::int32_t left, std::int32_t half) {
    if (left == 0) return {rounds, false};
    return {2 * ((rounds + 1) / 2 - left) - rounds % 2 + half, true};
}

// 2^power written into `out` as integer stores of its bits, for a power
// from the smallest subnormal's exponent to the largest power's: never
// through the unit, whose load of a subnormal raises the denormal exception
// (on i386 a float or double passed by value goes through the x87), which
// the setting of a walk may unmask; and an extended value built in memory
// and copied by the unit is reloaded from stores of another width, which
// the core cannot forward.
template <class T> [[gnu::always_inline]] inline void put_power_of_two(T& out, int power) {
    constexpr const FloatFormat& f = FormatOf<T>::value;
    const bool normal = power >= f.smallest_normal_exponent();
    // A subnormal's one bit stands as far above the lowest as the power is
    // above the smallest subnormal's, its exponent field zero; a normal
    // value's significand is 1 (for extended the explicit integer bit).
    const int bit = normal ? f.significand_bits - 1 : power - f.smallest_subnormal_exponent();
    const auto field = static_cast<std::uint64_t>(normal ? power + f.exponent_bias() : 0);
    if constexpr (f.kind == FloatKind::Extended) {
        // The significand, then the exponent word with the padding zero.
        const std::uint64_t words[2] = {std::uint64_t{1} << bit, field};
        static_assert(sizeof(T) <= sizeof words);
        std::memcpy(&out, words, sizeof out);
    } else {
        const auto bits = static_cast<FormatBits<T>>(normal ? field << bit : FormatBits<T>{1} << bit);
        std::memcpy(&out, &bits, sizeof out);
    }
}

// The end of a walk to epsilon: previous is the value its last round
// halved, 2^(1 − count), built from the count, so that the loop keeps no
// copy of it and does no arithmetic after its last round. Every halving
// before the last is exact: the first that is not either gives a sum of 1
// (a zero flushed), where the walk ends, or, rounding upward, keeps the
// smallest subnormal, which only a bound longer than the searches' reaches.
// A walk ends within the precision of its sum, far above the subnormals
// (under FTZ or DAZ rounding upward, at the smallest normal), so that past
// the smallest subnormal (a bound longer than the searches') only a walk
// that did not end has kept it: the power is the count's, held to the
// smallest subnormal's, whether the walk ended or not, and is built from
// the count alone, which the loop has long before its last compare.
template <class T> [[gnu::always_inline]] inline LoopEnd epsilon_walk_end(LoopEnd end, T& previous) {
    constexpr const FloatFormat& f = FormatOf<T>::value;
    const int e = 1 - end.count;
    put_power_of_two(previous, e > f.smallest_subnormal_exponent() ? e : f.smallest_subnormal_exponent());
    return end;
}

// The end of a walk to zero that stores the rounds of each pair in `first`
// and `second` in turn (both 1 before the walk), and left its loop in round
// `half` (1 or 2) of its pair: num is the last store, previous the one before
// it, or the last again if the walk ran into its bound (which it does in the
// second round of a pair). The loop leaves the first round by a way of its
// own, which tells the round, so that nothing here waits for a stored value.
template <class T> [[gnu::always_inline]] inline LoopEnd last_of_pair(std::int32_t rounds, std::int32_t left,
                                                                      std::int32_t half, const T& first,
                                                                      const T& second, T& num, T& previous) {
    const bool in_first = half == 1;
    const LoopEnd end = pair_rounds_done(rounds, left, half);
    const T& last = in_first ? first : second;
    const T& before = in_first ? second : first;
    std::memcpy(&num, &last, sizeof num);
    std::memcpy(&previous, end.ended ? &before : &last, sizeof previous);
    return end;
}

// Halve 1 until the stored value is zero, at most `bound` times; num holds
// the last stored value, previous the one before it (if the walk ended).
template <class T> LoopEnd halve_to_zero(T& num, T& previous, std::int32_t bound);

// Halve 1 until 1 plus it, stored in box, is 1, at most `bound` times; num
// holds the last half, previous the value the last round halved.
// Every walk to epsilon, on the x87 and on SSE (sse_rounds.h), does its
// rounds in pairs with one count of the pair, as the other halving loops
// do, so that a round has nothing beside its test: a walk to epsilon is
// short (24 to 64 rounds), and a count or a bound test of each round's own
// would be a large part of it.
template <class T> LoopEnd halve_to_epsilon(T& num, T& previous, T& box, std::int32_t bound);

// Multiply `start` by `factor` (2 or ½), round after round, storing each
// product in dest and the rounds done in count, until a stored product is not
// the exact one, or until round `bound`, which the caller knows cannot be
// exact. previous: the last exact value, start × factor^(count − 1).
template <class T> std::int32_t scale_while_exact(const T& start, const float& factor, T& dest, std::int32_t& count,
                                                  T& previous, std::int32_t bound);

// out = a + b and out = a × b, each rounded once to the format.
template <class T> void store_sum(T& out, const T& a, const T& b);
template <class T> void store_product(T& out, const T& a, const T& b);

// The factors of the walks, as m32 operands.
inline constexpr float kHalf = 0.5F;

// SFX is the format's load/store suffix: s (32), l (64), t (80). KEEP(P)
// stores st(0) at P and keeps it (there is no fst m80: a copy is pushed and
// stored), as every round of the walks does. EXIT is how scale_while_exact
// leaves the value before the last (stored from the register, or popped
// when it is built from the bits). The tests set the flags for the jumps: IS_ZERO(P)
// and IS_ONE (of the walks to epsilon, below) the zero flag (set when the
// stored value at P is 0, or 1 at box), IS_EXPECTED jumps to 2f unless the
// stored bits are the expected ones (exponent word in %[e], the other words
// in %[low] and %[high], or the significand in %[significand]). Neither a
// type nor a string literal pasted into an asm template can be
// parenthesised; the instruction sequences are laid out by hand. The
// store's address is in a legacy register ("R"), so that the faulting
// store's first byte is its opcode (D9, DD), never a REX prefix.
// NOLINTBEGIN(bugprone-macro-parentheses)
// clang-format off
#define CORE_X87_ROUNDS(T, SFX, KEEP, EXIT, IS_ZERO, IS_EXPECTED)                                                      \
    template <> inline LoopEnd halve_to_zero<T>(T & num, T & previous, std::int32_t bound) {                           \
        const std::int32_t rounds = bound > 1 ? bound : 1;                                                             \
        std::int32_t left = (rounds + 1) / 2;                                                                          \
        std::uint32_t scratch = 0;                                                                                     \
        T first = 1;  /* the stores of each pair's first round */                                                      \
        T second = 1; /* those of its second, and 1 before the walk */                                                 \
        std::int32_t in_pair = 2;                                                                                      \
        asm volatile("flds %[half]\n\tfld1\n\ttestl $1, %[rounds]\n\tjnz 3f\n\t.p2align 6\n"                           \
                     "1:\n\tfmul %%st(1), %%st\n\t" KEEP("%[first]") "\n\tfwait\n\t"                                   \
                     IS_ZERO("%[first]") "\n\tje 5f\n"                                                                 \
                     "3:\n\tfmul %%st(1), %%st\n\t" KEEP("%[second]") "\n\tfwait\n\t"                                  \
                     IS_ZERO("%[second]") "\n\tje 2f\n\tdecl %[left]\n\tjnz 1b\n\tjmp 2f\n"                            \
                     "5:\n\tdecl %[in_pair]\n"                                                                          \
                     "2:\n\tfstp %%st(0)\n\tfstp %%st(0)"                                                              \
                     : [left] "+&r"(left), [in_pair] "+&rm"(in_pair), [s] "=&r"(scratch)                                \
                     : [first] "r"(&first), [second] "r"(&second), [half] "m"(kHalf), [rounds] "rm"(rounds)            \
                     : "cc", "memory", "st", "st(1)", "st(2)");                                                        \
        return last_of_pair(rounds, left, in_pair, first, second, num, previous);                                      \
    }                                                                                                                  \
    template <>                                                                                                        \
    inline std::int32_t scale_while_exact<T>(const T& start, const float& factor, T& dest, std::int32_t& count,        \
                                             T& previous, std::int32_t bound) {                                        \
        const StoredWords<T> first = StoredWords<T>::of(start);                                                        \
        const bool doubling = factor > 1;                                                                              \
        const std::uint32_t step = doubling ? StoredWords<T>::exponent_unit() : 0U - StoredWords<T>::exponent_unit();  \
        std::uint32_t expected = first.exponent_word;                                                                  \
        const float by = factor;                                                                                       \
        const float inverse = doubling ? kHalf : kTwo;                                                                 \
        const std::uint64_t significand = std::uint64_t{first.high} << 32U | first.low;                                \
        T from = 1;                                                                                                    \
        std::memcpy(&from, &start, sizeof from);                                                                       \
        T last = 1;                                                                                                    \
        std::uint32_t scratch = 0;                                                                                     \
        const std::int32_t before_last = bound > 1 ? bound - 1 : 0;                                                    \
        const std::uint32_t expected_before_last = expected + static_cast<std::uint32_t>(before_last) * step;          \
        count = 0;                                                                                                     \
        std::memcpy(&dest, &start, sizeof dest);                                                                       \
        asm volatile("flds %[factor]\n\tfld" SFX " %[start]\n\tcmpl $0, %[before_last]\n\tje 4f\n\t.p2align 6\n"       \
                     "1:\n\tfmul %%st(1), %%st\n\t" KEEP("%[to]") "\n\tfwait\n\taddl %[step], %[e]\n\t"                \
                     IS_EXPECTED "\n\t"                                                                                \
                     "cmpl %[e_before_last], %[e]\n\tjne 1b\n"                                                         \
                     "4:\n\tmovl %[before_last], %[s]\n\tmovl %[s], (%[count])\n\t"                                    \
                     "fmul %%st(1), %%st\n\t" KEEP("%[to]") "\n\tfwait\n\t"                                            \
                     "addl %[step], %[e]\n"                                                                            \
                     "2:\n\t" EXIT "\n\tfstp %%st(0)"                                                                  \
                     : [e] "+&r"(expected), [s] "=&r"(scratch), [previous] "=m"(last)                                   \
                     : [start] "m"(from), [factor] "m"(by), [inverse] "m"(inverse),                                    \
                       [to] "R"(&dest), [count] "r"(&count), [step] "g"(step), [before_last] "rm"(before_last),        \
                       [e_before_last] "g"(expected_before_last), [low] "m"(first.low), [high] "m"(first.high),        \
                       [significand] CORE_X87_SIGNIFICAND_IN(significand),                                             \
                       [exponent_at] "i"(StoredWords<T>::exponent_word_offset())                                       \
                     : "cc", "memory", "st", "st(1)", "st(2)");                                                        \
        /* The rounds done, from the exponent they reached: never more than */                                         \
        /* a format's exponents plus its significand, so within 2^31 steps. */                                         \
        const std::int32_t steps = static_cast<std::int32_t>(expected - first.exponent_word) /                         \
                                   static_cast<std::int32_t>(StoredWords<T>::exponent_unit());                         \
        const std::int32_t n = doubling ? steps : -steps;                                                              \
        count = n;                                                                                                     \
        if constexpr (FormatOf<T>::value.kind == FloatKind::Extended) {                                                \
            const StoredWords<T> before = {first.exponent_word + static_cast<std::uint32_t>(n - 1) * step, first.low,  \
                                           first.high};                                                                \
            last = before.value();                                                                                     \
        }                                                                                                              \
        std::memcpy(&previous, &last, sizeof last);                                                                    \
        return n;                                                                                                      \
    }                                                                                                                  \
    template <> inline void store_sum<T>(T & out, const T& a, const T& b) {                                            \
        asm volatile("fld" SFX " %[a]\n\tfld" SFX " %[b]\n\tfaddp\n\tfstp" SFX " %[out]\n\tfwait"                      \
                     : [out] "=m"(out) : [a] "m"(a), [b] "m"(b) : "memory", "st", "st(1)");                            \
    }                                                                                                                  \
    template <> inline void store_product<T>(T & out, const T& a, const T& b) {                                        \
        asm volatile("fld" SFX " %[a]\n\tfld" SFX " %[b]\n\tfmulp\n\tfstp" SFX " %[out]\n\tfwait"                      \
                     : [out] "=m"(out) : [a] "m"(a), [b] "m"(b) : "memory", "st", "st(1)");                            \
    }

// The walk to epsilon in pairs (see halve_to_epsilon above); ONE_IN is the
// input operand its test reads, if any (the bits of 1, below).
#define CORE_X87_EPSILON_ROUND(SFX, IS_ONE)                                                                            \
    "fmul %%st(1), %%st\n\tfld1\n\tfadd %%st(1), %%st\n\tfstp" SFX " (%[box])\n\tfwait\n\t" IS_ONE
#define CORE_X87_EPSILON_IN_PAIRS(T, SFX, IS_ONE, ONE_IN)                                                              \
    template <> inline LoopEnd halve_to_epsilon<T>(T & num, T & previous, T & box, std::int32_t bound) {               \
        const std::int32_t rounds = bound > 1 ? bound : 1;                                                             \
        std::int32_t left = (rounds + 1) / 2;                                                                          \
        std::int32_t count = 0;                                                                                        \
        std::uint32_t scratch = 0;                                                                                     \
        asm volatile("flds %[half]\n\tfld1\n\ttestl $1, %[rounds]\n\tjnz 3f\n\t.p2align 6\n"                           \
                     "1:\n\t" CORE_X87_EPSILON_ROUND(SFX, "incl %[count]\n\t" IS_ONE) "\n\tje 2f\n"                    \
                     "3:\n\t" CORE_X87_EPSILON_ROUND(SFX, "incl %[count]\n\t" IS_ONE) "\n\tje 2f\n"                    \
                     "\tdecl %[left]\n\tjnz 1b\n"                                                                      \
                     "2:\n\tfstp" SFX " %[num]\n\tfstp %%st(0)"                                                        \
                     : [left] "+&r"(left), [count] "+&r"(count), [s] "=&r"(scratch), [num] "=m"(num)                     \
                     : [box] "r"(&box), [half] "m"(kHalf), [rounds] "rm"(rounds),                                      \
                       [one_high] "i"(high_word_of_one<T>()) ONE_IN                                                    \
                     : "cc", "memory", "st", "st(1)", "st(2)");                                                        \
        const bool ended = left != 0;                                                                                  \
        /* A walk that did not end made every round: its count is the bound. */                                       \
        return epsilon_walk_end({count, ended}, previous);                                                             \
    }

#define CORE_X87_ZERO_8(P) "movl 4(" P "), %[s]\n\torl (" P "), %[s]"
#define CORE_X87_ZERO_4(P) "cmpl $0, (" P ")"
#define CORE_X87_STORE_KEEPING_S(P) "fsts (" P ")"
#define CORE_X87_STORE_KEEPING_L(P) "fstl (" P ")"
#define CORE_X87_STORE_KEEPING_T(P) "fld %%st(0)\n\tfstpt (" P ")"
#define CORE_X87_BACK(SFX) "fmuls %[inverse]\n\tfstp" SFX " %[previous]"
#if defined(__x86_64__)
#define CORE_X87_SIGNIFICAND "cmpq %[significand], (%[to])\n\tjne 2f"
#define CORE_X87_SIGNIFICAND_IN(x) "r"(x)
#else
#define CORE_X87_SIGNIFICAND "movl (%[to]), %[s]\n\tcmpl %[low], %[s]\n\tjne 2f\n\tmovl 4(%[to]), %[s]\n\tcmpl %[high], %[s]\n\tjne 2f"
#define CORE_X87_SIGNIFICAND_IN(x) "m"(x)
#endif
#define CORE_X87_EXPONENT_WORD "cmpl %[e], %c[exponent_at](%[to])\n\tjne 2f"
CORE_X87_ROUNDS(float, "s", CORE_X87_STORE_KEEPING_S, CORE_X87_BACK("s"), CORE_X87_ZERO_4,
                CORE_X87_EXPONENT_WORD)
CORE_X87_ROUNDS(double, "l", CORE_X87_STORE_KEEPING_L, CORE_X87_BACK("l"), CORE_X87_ZERO_8,
                CORE_X87_EXPONENT_WORD)
CORE_X87_ROUNDS(long double, "t", CORE_X87_STORE_KEEPING_T, "fstp %%st(0)", CORE_X87_ZERO_8,
                "cmpw %w[e], %c[exponent_at](%[to])\n\tjne 2f\n\t" CORE_X87_SIGNIFICAND)
// On x86-64 double's and extended's walks to epsilon compare the low eight
// bytes with 1's as one quadword, held in a register (cmpq takes no 64-bit
// immediate); i386 tests the two words.
#if defined(__x86_64__)
#define CORE_X87_ONE_QUAD_IN(T) , [one_quad] "r"(low_quad_of_one<T>())
#define CORE_X87_ONE_8 "cmpq %[one_quad], (%[box])"
#else
#define CORE_X87_ONE_QUAD_IN(T)
// 1's low word is zero in both formats, so its test is an or.
#define CORE_X87_ONE_8 "movl 4(%[box]), %[s]\n\txorl %[one_high], %[s]\n\torl (%[box]), %[s]"
static_assert(low_word_of_one<double>() == 0 && low_word_of_one<long double>() == 0);
#endif
#define CORE_X87_ONE_LOW_IN , [one_low] "i"(low_word_of_one<float>())
CORE_X87_EPSILON_IN_PAIRS(float, "s", "cmpl %[one_low], (%[box])", CORE_X87_ONE_LOW_IN)
#undef CORE_X87_ONE_LOW_IN
CORE_X87_EPSILON_IN_PAIRS(double, "l", CORE_X87_ONE_8, CORE_X87_ONE_QUAD_IN(double))
CORE_X87_EPSILON_IN_PAIRS(long double, "t", CORE_X87_ONE_8, CORE_X87_ONE_QUAD_IN(long double))

#undef CORE_X87_ONE_8
#undef CORE_X87_EXPONENT_WORD
#undef CORE_X87_ONE_QUAD_IN
#undef CORE_X87_SIGNIFICAND_IN
#undef CORE_X87_SIGNIFICAND
#undef CORE_X87_BACK
#undef CORE_X87_ZERO_4
#undef CORE_X87_STORE_KEEPING_T
#undef CORE_X87_STORE_KEEPING_L
#undef CORE_X87_STORE_KEEPING_S
#undef CORE_X87_ZERO_8
#undef CORE_X87_EPSILON_IN_PAIRS
#undef CORE_X87_EPSILON_ROUND
#undef CORE_X87_ROUNDS
// clang-format on
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace core::x87
