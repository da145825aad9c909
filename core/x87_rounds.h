// One round of each search as a single block of x87 code.
//
// Why the arithmetic model holds at every optimisation level:
// - Every assignment is an x87 store (fst or fstp) to the variable's memory,
//   so it rounds to the variable's own format; nothing is kept in a register
//   across a round, and the C++ comparisons that follow read the stored
//   variables.
// - The unit takes a pending fault only at the next *waiting* float
//   instruction. A store that overflows single or double is flagged at the
//   store itself; the fwait right after it takes the fault there. An extended
//   multiplication that overflows is flagged at the fmul and taken by the
//   fstpt that follows, which therefore does not store. Either way the fault
//   is taken inside this block, before the counter increment that ends it, so
//   `count` is never incremented past a faulting step and the destination
//   keeps its old content.
// - The copy to `temp` is stored from the register just loaded from `num`,
//   before the operation, so that at a fault `temp` holds the value `num`
//   had. Loading `num` a second time for it would cost a round an 80-bit
//   load. The register holds exactly the value of `num`, already in its
//   format, so the store is exact and raises nothing. Single and double store
//   it without popping (fst); the unit has no such store of 80 bits, so
//   extended duplicates the register (fld %st(0)) and stores the copy (fstpt).
// - The copy to `temp`, the operation, the store, the wait and the increment
//   are one asm statement: the compiler cannot move any of them across the
//   others, and all the variables are memory operands, so the values the
//   fault hook later reads are the ones in memory at the fault.
// - Each block declares the x87 registers it pushes ("st" for one, "st" and
//   "st(1)" for two): the rounds of single and double push one, those of
//   extended and every store_one_plus two. GCC keeps long double values of
//   the caller on the register stack across an asm statement unless told
//   otherwise; with seven or eight of them live, an undeclared push overflows
//   the stack, which under the program's setting is an unmasked invalid
//   operation. Declared, GCC spills whatever would not fit. Every block leaves
//   the stack as it found it.
#pragma once

#include <cstdint>

#include "core/x87.h"

namespace core::x87 {

template <class T> void halve_round(T& num, T& temp, std::int32_t& count);
template <class T> void double_round(T& num, T& temp, std::int32_t& count);
template <class T> void store_one_plus(T& box, const T& num);

// SFX is the format's load/store suffix: s (32), l (64), t (80); COPY stores
// the loaded register to `temp`, and the registers the rounds push follow.
// Neither a type nor a string literal pasted into an asm template can be
// parenthesised; the instruction sequences are laid out by hand.
// NOLINTBEGIN(bugprone-macro-parentheses)
// clang-format off
#define CORE_X87_ROUNDS(T, SFX, COPY, ...)                                                                             \
    template <> inline void halve_round<T>(T & num, T & temp, std::int32_t & count) {                                  \
        asm volatile("fld" SFX " %[num]\n\t" COPY "\n\t"                                                               \
                     "fdivs %[two]\n\tfstp" SFX " %[num]\n\tfwait\n\tincl %[count]"                                    \
                     : [num] "+m"(num), [temp] "=m"(temp), [count] "+m"(count)                                         \
                     : [two] "m"(kTwo)                                                                                 \
                     : "cc", __VA_ARGS__);                                                                             \
    }                                                                                                                  \
    template <> inline void double_round<T>(T & num, T & temp, std::int32_t & count) {                                 \
        asm volatile("fld" SFX " %[num]\n\t" COPY "\n\t"                                                               \
                     "fmuls %[two]\n\tfstp" SFX " %[num]\n\tfwait\n\tincl %[count]"                                    \
                     : [num] "+m"(num), [temp] "=m"(temp), [count] "+m"(count)                                         \
                     : [two] "m"(kTwo)                                                                                 \
                     : "cc", __VA_ARGS__);                                                                             \
    }                                                                                                                  \
    template <> inline void store_one_plus<T>(T & box, const T& num) {                                                 \
        asm volatile("fld" SFX " %[num]\n\tfld1\n\tfaddp\n\tfstp" SFX " %[box]\n\tfwait"                               \
                     : [box] "=m"(box)                                                                                 \
                     : [num] "m"(num)                                                                                  \
                     : "st", "st(1)");                                                                                 \
    }

CORE_X87_ROUNDS(float, "s", "fsts %[temp]", "st")
CORE_X87_ROUNDS(double, "l", "fstl %[temp]", "st")
CORE_X87_ROUNDS(long double, "t", "fld %%st(0)\n\tfstpt %[temp]", "st", "st(1)")

#undef CORE_X87_ROUNDS
// clang-format on
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace core::x87
