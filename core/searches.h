// The three limit searches over one float format. They work on the caller's
// variables, so that what a search leaves behind when the overflow fault cuts
// it off is there for the caller's fault hook to read.
#pragma once

#include <cstdint>

#include "core/float_env.h"
#include "core/x87_rounds.h"

namespace core {

// Halve 1 until the stored value is zero. previous: the smallest positive value.
template <class T> SearchOutcome<T> X0(T& num, T& temp, std::int32_t& count) {
    num = 1;
    count = 0;
    do {
        x87::halve_round(num, temp, count);
    } while (num != 0);
    return {count, temp};
}

// Halve 1 until 1 + it, stored, is 1. previous: the smallest power p with 1 + p != 1.
template <class T> SearchOutcome<T> Xeps(T& num, T& temp, T& box, std::int32_t& count) {
    num = 1;
    count = 0;
    do {
        x87::halve_round(num, temp, count);
        x87::store_one_plus(box, num);
    } while (box != 1);
    return {count, temp};
}

// Double 1 while the stored value grows. Under the program's setting the
// doubling past the largest power of two faults, and this never returns; it
// returns only on a unit that stores infinity instead.
template <class T> SearchOutcome<T> Xinf(T& num, T& temp, std::int32_t& count) {
    num = 1;
    count = 0;
    do {
        x87::double_round(num, temp, count);
    } while (num > temp);
    return {count, temp};
}

}  // namespace core
