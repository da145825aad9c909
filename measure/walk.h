// One search's variables and what its run under run_catching_faults says
// of the limit: for the measurements (limits.cpp, probes.cpp).
#pragma once

#include <cstdint>
#include <cstring>

#include "core/fault_catch.h"
#include "core/searches.h"
#include "measure/limits.h"

namespace measure {

// The variables of one search, written only by the searches' loops and
// std::memcpy: its current value, the value it reports, 1 plus the current
// one (the walk to epsilon's sum), the rounds, and how it ended.
template <class T> struct Walk {
    T num = 0;
    T temp = 0;
    T box = 0;
    std::int32_t count = 0;
    core::SearchEnd end{};
};

template <class T> Value value_of(const T& x) {
    Value v{std::in_place_type<T>};
    std::memcpy(&std::get<T>(v), &x, sizeof x);
    return v;
}

// A search that faulted, ran into its bound, or ended with `value`.
template <class T> Limit limit_of(const core::CaughtFault& fault, const core::SearchEnd& end, const T& value) {
    if (fault.faulted) return {LimitEnd::Fault, {}, 0, fault.raised_unmasked};
    if (!end.ended) return {LimitEnd::DoesNotEnd, {}, end.count, 0};
    return {LimitEnd::Value, value_of(value), end.count, 0};
}

}  // namespace measure
