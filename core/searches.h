// The limit searches over one float format, on the x87 unit (the default) or
// on the SSE unit. They work on the caller's variables, so that what a search
// leaves behind when the overflow fault cuts it off is there for the caller of
// run_catching_faults to read. Every search has a bound taken from the format.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/float_env.h"
#include "core/float_format.h"
#include "core/sse.h"
#include "core/sse_rounds.h"
#include "core/x87_rounds.h"

namespace core {

// Each walk's bound is a round by which its result is settled, from the
// format: a walk that has not ended by then never would, so it stops there
// as one that does not end.
//
// Halvings of 1 that reach below the smallest subnormal: stored, the last of
// them is zero or, rounding upward, the smallest subnormal again, which then
// halves to itself for ever.
template <class T> constexpr std::int32_t halvings_past_smallest() {
    return 1 - FormatOf<T>::value.smallest_subnormal_exponent();
}
// Halvings of 1 + epsilon that reach below the smallest normal: the last of
// them cannot be exact. Halving 1 as often reaches the first value that FTZ
// flushes and DAZ reads as zero.
template <class T> constexpr std::int32_t halvings_past_normal() {
    return 1 - FormatOf<T>::value.smallest_normal_exponent();
}
// Halvings of 1 past which 1 + it, stored, no longer changes where nothing is
// flushed. With p significand bits, 1 + 2^-p is half a unit in 1's last
// place: it gives 1 in every rounding but upward, and a precision control
// narrower than the format gives 1 sooner. Rounding upward, 1 + x gives the
// same value above 1 for every positive x below 2^(1-p). So a walk to
// epsilon that has not ended by round p never ends; its bound is the round
// after that.
template <class T> constexpr std::int32_t halvings_past_epsilon() { return FormatOf<T>::value.significand_bits + 1; }
// Doublings of 1 that reach past the largest power of two: the last of them
// overflows.
template <class T> constexpr std::int32_t doublings_past_largest() {
    return FormatOf<T>::value.largest_power_exponent() + 1;
}

// The unit a search runs on: its loops (core/x87_rounds.h, core/sse_rounds.h).
struct OnX87 {
    template <class T> static x87::LoopEnd halve_to_zero(T& num, T& previous, std::int32_t bound) {
        return x87::halve_to_zero(num, previous, bound);
    }
    template <class T> static x87::LoopEnd halve_to_epsilon(T& num, T& previous, T& box, std::int32_t bound) {
        return x87::halve_to_epsilon(num, previous, box, bound);
    }
    template <class T> static std::int32_t scale_while_exact(const T& start, const float& factor, T& dest,
                                                             std::int32_t& count, T& previous, std::int32_t bound) {
        return x87::scale_while_exact(start, factor, dest, count, previous, bound);
    }
    template <class T> static void store_sum(T& out, const T& a, const T& b) { x87::store_sum(out, a, b); }
    template <class T> static void store_product(T& out, const T& a, const T& b) { x87::store_product(out, a, b); }
    // The x87 unit flushes nothing: its register keeps every half exactly,
    // so the walk to epsilon is decided by round p.
    template <class T> static std::int32_t epsilon_bound() { return halvings_past_epsilon<T>(); }
};

struct OnSse {
    template <class T> static x87::LoopEnd halve_to_zero(T& num, T& previous, std::int32_t bound) {
        return sse::halve_to_zero(num, previous, bound);
    }
    template <class T> static x87::LoopEnd halve_to_epsilon(T& num, T& previous, T& box, std::int32_t bound) {
        return sse::halve_to_epsilon(num, previous, box, bound);
    }
    template <class T> static std::int32_t scale_while_exact(const T& start, const float& factor, T& dest,
                                                             std::int32_t& count, T& previous, std::int32_t bound) {
        return sse::scale_while_exact(start, factor, dest, count, previous, bound);
    }
    template <class T> static void store_sum(T& out, const T& a, const T& b) { sse::store_sum(out, a, b); }
    template <class T> static void store_product(T& out, const T& a, const T& b) { sse::store_product(out, a, b); }
    // Under FTZ or DAZ 1 + x gives 1 again, rounding upward, when the half
    // below the smallest normal is flushed or read as zero: the walk goes on
    // to that round. Without them it is decided by round p.
    template <class T> static std::int32_t epsilon_bound() {
        const bool flushes = (sse::mxcsr() & (sse::kFlushToZero | sse::kDenormalsAreZero)) != 0;
        return flushes ? halvings_past_normal<T>() : halvings_past_epsilon<T>();
    }
};

// How a search ended: its rounds, and whether its stop condition was met
// within its bound. The searches return these integers alone and leave
// their values in the caller's variables: a value returned would be copied
// through the stack, and on i386 a float or double copied by value passes
// through the x87, whose load of a subnormal raises the denormal exception
// (a fault under a setting that unmasks it). Copied from the variables
// with std::memcpy, under a setting of the caller's, nothing is loaded.
using SearchEnd = x87::LoopEnd;

// The searches are inlined where they are called, so that a walk's results
// go straight to its caller's variables.
//
// Halve 1 until the stored value is zero. temp: the smallest positive value.
template <class T, class Unit = OnX87>
[[gnu::always_inline]] inline SearchEnd X0(T& num, T& temp, std::int32_t& count) {
    const SearchEnd end = Unit::halve_to_zero(num, temp, halvings_past_smallest<T>());
    count = end.count;
    return end;
}

// Halve 1 until 1 + it, stored, is 1. temp: the smallest power p with 1 + p != 1.
template <class T, class Unit = OnX87>
[[gnu::always_inline]] inline SearchEnd Xeps(T& num, T& temp, T& box, std::int32_t& count) {
    const SearchEnd end = Unit::halve_to_epsilon(num, temp, box, Unit::template epsilon_bound<T>());
    count = end.count;
    return end;
}

// Double 1 while the stored value is the exact double of the one before.
// Under the programs' setting the doubling past the largest power of two
// faults, and this never returns: `count` then holds the doublings done and
// `temp` the last of them. Where the unit stores infinity (or, rounding
// toward zero or downward, the largest finite value) instead, it returns
// with that in num, the doubling that gave it in count and the largest power
// in temp, built from its bits: every store before the last had the bits of
// its power of two (the loop compared them), and an emulator's register may
// not hold what was stored (valgrind's amd64 x87 registers are doubles,
// which hold infinity there).
template <class T, class Unit = OnX87>
[[gnu::always_inline]] inline SearchEnd Xinf(T& num, T& temp, std::int32_t& count) {
    T largest = 1;
    Unit::scale_while_exact(kOne<T>, x87::kTwo, temp, count, largest, doublings_past_largest<T>());
    std::memcpy(&num, &temp, sizeof num);
    x87::put_power_of_two(temp, count - 1);
    return {count, true};
}

// Halve 1 + eps while every halving is exact: the first that is not gives a
// value below the smallest normal. temp: the smallest normal, 1 halved
// count − 1 times, built from its bits; num: the last store. eps is the
// format's epsilon at the precision in force. The walk stops within its
// bound, halvings_past_normal, so that 2^(1 − count) is normal: halving 1
// that often on the unit is exact under every setting and gives the same
// value.
template <class T, class Unit = OnX87>
[[gnu::always_inline]] inline SearchEnd Xnorm(T& num, T& temp, const T& eps, std::int32_t& count) {
    T start = 1;
    Unit::store_sum(start, kOne<T>, eps);
    T last = 1;
    const std::int32_t rounds = Unit::scale_while_exact(start, x87::kHalf, num, count, last, halvings_past_normal<T>());
    x87::put_power_of_two(temp, 1 - rounds);
    count = rounds;
    return {rounds, true};
}

// The epsilon of the precision in force, whatever the rounding direction:
// 1 halved while (1 + x) − 1 == x holds exactly; temp: the last x for which
// it holds, num the first for which it does not. 1 + x is exact for every
// power down to epsilon and for none below, and (1 + x) − 1 is always exact
// (1 is at least half of 1 + x), so no rounding direction moves the end,
// and FTZ and DAZ do not touch values this large. Halving 1 as many times
// as the format has significand bits makes 1 + x inexact at any precision
// the format can be rounded to: a walk that has not ended by then has met
// a unit that does not round as the formats define.
template <class T, class Unit = OnX87> SearchEnd exact_epsilon(T& num, T& temp, std::int32_t& count) {
    std::memcpy(&temp, &kOne<T>, sizeof temp);
    count = 0;
    while (count < FormatOf<T>::value.significand_bits) {
        Unit::store_product(num, temp, kHalf<T>);
        ++count;
        T sum = 0;
        Unit::store_sum(sum, kOne<T>, num);
        T difference = 0;
        Unit::store_sum(difference, sum, kMinusOne<T>);
        if (x87::StoredWords<T>::of(difference) != x87::StoredWords<T>::of(num)) return {count, true};
        std::memcpy(&temp, &num, sizeof temp);
    }
    return {count, false};
}

// The largest finite value: the largest power of two times 2 − eps, the
// largest significand at the precision of eps, computed on the unit: 2 − eps
// has exactly that many significant bits and the product only moves the
// exponent, so both are exact and no rounding direction changes them.
template <class T, class Unit = OnX87> void largest_finite(const T& largest_power, const T& eps, T& largest) {
    T minus_eps = 0;
    Unit::store_product(minus_eps, eps, kMinusOne<T>);
    T significand = 0;
    Unit::store_sum(significand, kTwo<T>, minus_eps);
    Unit::store_product(largest, largest_power, significand);
}

}  // namespace core
