// The searches one walk at a time, against the unit's chain latency.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/chain_kernels.h"

namespace bench {

// What one kind of round costs, in core cycles: its chain latency (a chain
// of many rounds less the empty chain, per round) and the empty chain of 0
// rounds, the entry of a walk, its exit (the start value stored and tested,
// see chain_kernels.h) and the timer around them.
struct RoundCost {
    RoundKind kind;
    double latency = 0;
    double empty = 0;
};

struct SearchFigures {
    std::string unit;    // "x87" or "SSE"
    std::string format;  // "single", "double", "extended"
    std::string search;  // "X0", "Xeps", "Xinf", "Xnorm"
    RoundKind kind;
    std::int32_t rounds = 0;           // what the format needs (see walks.cpp)
    std::int32_t tiny_rounds = 0;      // of them, on subnormal values
    std::int32_t rounds_reported = 0;  // what the search reported
    double cycles = 0;                 // one walk at a time, median
    double back_to_back = 0;           // per walk, walks back to back, median
    double same_chain = 0;             // a chain of its kind and rounds, one at a time, median
    double latency = 0;                // its rounds × their kinds' latencies
    double allowance = 0;              // its kind's empty chain
    double ratio() const { return latency > 0 ? cycles / latency : 0; }
    double limit() const { return kLimit * latency + allowance; }
    bool held() const { return rounds_reported == rounds && cycles <= limit(); }
    // Whether a chain of its own rounds is within the limit: where it is
    // not, no walk of these rounds can be.
    bool chain_held() const { return same_chain <= limit(); }
    static constexpr double kLimit = 1.05;
};

struct WalkFigures {
    double ticks_per_cycle = 0;
    double counter_ghz = 0;
    double counter_step = 0;  // in core cycles
    int samples = 0;
    std::vector<RoundCost> rounds;
    std::vector<SearchFigures> searches;
};

// Every search and every chain, `samples` times each, in a new random order
// every time; the calling thread pinned meanwhile to one core of those it
// may run on.
WalkFigures measure_walks(int samples);

}  // namespace bench
