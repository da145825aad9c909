// The rounds each search needs and the kind of its round, from the format
// table; and the walks one run of limreport makes, which its floor runs as
// chains (report_floor.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bench/chain_kernels.h"
#include "core/float_format.h"

namespace bench {

enum class Search : std::uint8_t { X0, Xeps, Xinf, Xnorm };

constexpr const char* search_name(Search s) {
    switch (s) {
    case Search::X0: return "X0";
    case Search::Xeps: return "Xeps";
    case Search::Xinf: return "Xinf";
    case Search::Xnorm: return "Xnorm";
    }
    return "";
}

// The rounds a search needs, under rounding to nearest at the format's own
// precision:
// - X0: 1 halved 1 − (smallest subnormal's exponent) times is half the
//   smallest subnormal, a tie rounded to even: the first zero;
// - Xeps: 1 + 2^−p (p the significand's bits) is the tie between 1 and the
//   next value, rounded to even: the first sum that is 1 (on the x87 the sum
//   is exact in the register and rounded once, by the store);
// - Xinf: 1 doubled (largest power's exponent + 1) times is the first
//   doubling that overflows;
// - Xnorm: 1 + eps halved 1 − (smallest normal's exponent) times has lost
//   its lowest bit: the first halving that is not exact.
constexpr std::int32_t rounds_needed(const core::FloatFormat& f, Search s) {
    switch (s) {
    case Search::X0: return 1 - f.smallest_subnormal_exponent();
    case Search::Xeps: return f.significand_bits;
    case Search::Xinf: return f.largest_power_exponent() + 1;
    case Search::Xnorm: return 1 - f.smallest_normal_exponent();
    }
    return 0;
}

// The power of two a search leaves in its `temp`, the value the programs
// print: the smallest subnormal, epsilon (2^(1 − p)), the largest power,
// the smallest normal.
constexpr int result_exponent(const core::FloatFormat& f, Search s) {
    switch (s) {
    case Search::X0: return f.smallest_subnormal_exponent();
    case Search::Xeps: return 1 - f.significand_bits;
    case Search::Xinf: return f.largest_power_exponent();
    case Search::Xnorm: return f.smallest_normal_exponent();
    }
    return 0;
}

// The round of a search: a multiplication and its store, or for Xeps the
// multiplication and the stored sum 1 + it.
constexpr RoundKind round_kind(core::FloatKind format, bool on_sse, Search s) {
    const bool sum = s == Search::Xeps;
    switch (format) {
    case core::FloatKind::Single:
        return on_sse ? (sum ? RoundKind::SseSingleSum : RoundKind::SseSingle)
                      : (sum ? RoundKind::X87SingleSum : RoundKind::X87Single);
    case core::FloatKind::Double:
        return on_sse ? (sum ? RoundKind::SseDoubleSum : RoundKind::SseDouble)
                      : (sum ? RoundKind::X87DoubleSum : RoundKind::X87Double);
    case core::FloatKind::Extended: return sum ? RoundKind::X87ExtendedSum : RoundKind::X87Extended;
    }
    return RoundKind::X87Single;
}

// Of those rounds, the ones on subnormal values: a walk to zero's last p
// (the halvings below the smallest normal, to the smallest subnormal and
// then to zero), and the smallest normal's last, the first halving that is
// not exact.
constexpr std::int32_t tiny_rounds(const core::FloatFormat& f, Search s) {
    switch (s) {
    case Search::X0: return f.significand_bits;
    case Search::Xnorm: return 1;
    case Search::Xeps:
    case Search::Xinf: return 0;
    }
    return 0;
}

constexpr RoundKind tiny_kind(core::FloatKind format, bool on_sse) {
    switch (format) {
    case core::FloatKind::Single: return on_sse ? RoundKind::SseSingleTiny : RoundKind::X87SingleTiny;
    case core::FloatKind::Double: return on_sse ? RoundKind::SseDoubleTiny : RoundKind::X87DoubleTiny;
    case core::FloatKind::Extended: return RoundKind::X87ExtendedTiny;
    }
    return RoundKind::X87SingleTiny;
}

// The path of a search's values: 1 halved (to zero, to epsilon), 1 + eps
// halved (to the smallest normal), or 1 doubled to overflow.
constexpr Path path_of(Search s) {
    switch (s) {
    case Search::X0:
    case Search::Xeps: return Path::HalvingOne;
    case Search::Xnorm: return Path::HalvingOnePlusEpsilon;
    case Search::Xinf: return Path::DoublingOne;
    }
    return Path::HalvingOne;
}

struct ChainRun {
    RoundKind kind;
    std::int32_t rounds;
    Path path;
};

// A list of chains, as many as fit.
struct ChainRuns {
    std::array<ChainRun, 64> runs{};
    std::size_t count = 0;

    constexpr void add(RoundKind kind, std::int32_t rounds, Path path) {
        if (rounds > 0 && count < runs.size()) runs[count++] = {kind, rounds, path};
    }
    // A search: a chain of its rounds along its path, less the `last` rounds
    // made otherwise.
    constexpr void add(const core::FloatFormat& f, bool on_sse, Search s, std::int32_t last = 0) {
        add(round_kind(f.kind, on_sse, s), rounds_needed(f, s) - last, path_of(s));
    }
    constexpr const ChainRun* begin() const { return runs.data(); }
    constexpr const ChainRun* end() const { return runs.data() + count; }
};

// What one run of `limreport --json` does that its floor does too: its
// walks as chains, its overflow faults, and then the write of its output.
struct ReportRun {
    ChainRuns walks;
    int overflow_faults = 0;
};

// The walks of `limreport --json` started as a process is (x87 control
// word and MXCSR as exec leaves them: rounding to nearest, full precision),
// each with the rounds it needs:
// - the four searches of each x87 format under the programs' setting, where
//   the doubling walk's last round is an overflow fault (a store that
//   faults, delivered as SIGFPE and caught), and under the setting found,
//   where it stores infinity;
// - the four searches of each SSE format under the MXCSR found;
// - the probes: extended's epsilon under each precision control (the
//   significand bits of single, double and extended), and SSE's walks to
//   zero: single's and double's, double's under flush-to-zero (the halving
//   below the smallest normal gives 0) and under denormals-are-zero (the
//   smallest normal's half is made, subnormal, and then read as 0).
// Left out, as not walks: the largest finite value (two operations per
// format), the rounding probes (sixteen sums), and limreport's own walk to
// the epsilon of the precision in force.
constexpr ReportRun report_run() {
    constexpr const core::FloatFormat& single = core::kFormats[0];
    constexpr const core::FloatFormat& double_ = core::kFormats[1];
    constexpr const core::FloatFormat& extended = core::kFormats[2];
    constexpr Search searches[] = {Search::X0, Search::Xeps, Search::Xnorm};
    constexpr std::int32_t kFaultingRound = 1;
    ReportRun run;
    ChainRuns& walks = run.walks;
    for (const core::FloatFormat* f : {&single, &double_, &extended}) {
        for (const Search s : searches) walks.add(*f, false, s);
        walks.add(*f, false, Search::Xinf, kFaultingRound);
        ++run.overflow_faults;
    }
    for (const core::FloatFormat* f : {&single, &double_, &extended})
        for (const Search s : {Search::X0, Search::Xeps, Search::Xnorm, Search::Xinf}) walks.add(*f, false, s);
    for (const core::FloatFormat* f : {&single, &double_})
        for (const Search s : {Search::X0, Search::Xeps, Search::Xnorm, Search::Xinf}) walks.add(*f, true, s);
    for (const core::FloatFormat* precision : {&single, &double_, &extended})
        walks.add(RoundKind::X87ExtendedSum, precision->significand_bits, Path::HalvingOne);
    walks.add(single, true, Search::X0);
    walks.add(double_, true, Search::X0);
    walks.add(RoundKind::SseDouble, 1 - double_.smallest_normal_exponent(), Path::HalvingOne);
    walks.add(RoundKind::SseDouble, 2 - double_.smallest_normal_exponent(), Path::HalvingOne);
    return run;
}
static_assert(report_run().walks.count < ChainRuns{}.runs.size(), "every walk has its place");

}  // namespace bench
