// The searches one walk at a time, against the chain of their own rounds
// along their path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/chain_kernels.h"

namespace bench {

// What one kind of round costs in place, in core cycles: its chain latency
// (a chain of many rounds less a short one, per round), the empty chain of
// 0 rounds (the entry of a walk, its exit, see chain_kernels.h, and the
// timer around them), and for the tiny kinds what the first subnormal
// result costs beyond the rounds after it (a short chain timed as every
// walk is, after normal results, less the same chain right after
// subnormal ones).
struct RoundCost {
    RoundKind kind;
    double latency = 0;
    double empty = 0;
    double first_subnormal = 0;
};

struct SearchFigures {
    std::string unit;    // "x87" or "SSE"
    std::string format;  // "single", "double", "extended"
    std::string search;  // "X0", "Xeps", "Xinf", "Xnorm"
    RoundKind kind;
    std::int32_t rounds = 0;       // what the format needs (search_rounds.h)
    std::int32_t tiny_rounds = 0;  // of them, on subnormal values
    bool reported_right = false;   // its count, its end and the value it left, in every sample
    double cycles = 0;             // one walk at a time
    double chain = 0;              // a chain of its rounds along its path, less the empty chain
    double allowance = 0;          // its kind's empty chain
    double in_place = 0;           // its rounds × their kinds' latencies in place
    // How far the walk's own work goes past the rounds' chain: ≤ kLimit.
    double ratio() const { return chain > 0 ? (cycles - allowance) / chain : 0; }
    double limit() const { return kLimit * chain + allowance; }
    bool held() const { return reported_right && cycles <= limit(); }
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
