// The chain of instruction starts (instruction_chain.h) through a long
// range from its one known start, followed in segments side by side.
//
// Where nothing but the range's start is known to begin an instruction
// (hand-written code past the call frame information, an object without
// any), the chain has to be followed through every byte before a
// candidate: past the known code it ends at the first byte that begins no
// instruction, and the windows of the whole decoding start at marks along
// it. That is megabytes on one thread. But the chain that enters a segment
// from the one before steps on one of the 15 places at the segment's start;
// the chains from those 15 places soon meet; and from where they meet they
// go on as one. So each segment is followed on its own thread from one of
// its entries, with the place where each other entry joins that chain;
// then, in order, the entry the chain from the range's start really takes
// is known from the segment before, and the segment's places are those of
// its chain from where that entry joined it. Past the known code a chain
// entered a byte or two inside an instruction often soon reaches a byte
// that begins none and ends: the chain a segment is followed by is that of
// the first entry whose chain goes on for kProbe bytes, and an entry whose
// chain ends first ends there, whatever the others do. A segment whose
// entry neither joined nor ended is followed again from that entry. The
// places are exactly those of the chain followed from the range's start on
// one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "watch/instruction_chain.h"

namespace watch {

class ChainTrace {
public:
    // The chain from `start`, up to the first place at or past `stop`.
    ChainTrace(const InstructionChain& chain, std::uint64_t start, std::uint64_t stop);

    std::size_t segments() const { return segments_.size(); }
    // Follows segment `i`: each once, on any thread, in any order.
    void follow(std::size_t i);
    // Once every segment is followed: the places of the chain from the start.
    void join();

    // Where the chain from the start is at `site`: its last place at or
    // before it (`start` <= site < stop). Where the chain ends before the
    // site, the place where it ends.
    std::uint64_t place_at(std::uint64_t site) const;
    // The first place at or after `from` where an instruction begins, below
    // `below`, if any.
    std::optional<std::uint64_t> instruction_from(std::uint64_t from, std::uint64_t below) const;
    std::uint64_t decoded_bytes() const;

    // A segment's length; a multiple of 64, so that segments own whole words
    // of the places' bits.
    static constexpr std::uint64_t kSegment = std::uint64_t{64} << 10;

private:
    // What the chain from one entry of a segment (its start plus 0 to 14)
    // does: joins the chain the segment was followed by, ends, or neither
    // within the distance looked at.
    enum class Fate : std::uint8_t { Unknown, Joins, Ends };
    struct Entry {
        Fate fate = Fate::Unknown;
        std::uint64_t at = 0;               // the place where it joins, or ends
        std::vector<std::uint64_t> before;  // its places before that
    };
    struct Segment {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool ends = false;            // the chain ends within it,
        std::uint64_t chain_end = 0;  // here (a place of it)
        std::uint64_t exit = 0;       // else its first place at or past `end`
        std::uint64_t decoded = 0;
        std::vector<Entry> entries;  // by their distance from the start
    };

    // The chain from `from` through segment `s`, its places set.
    void follow_from(Segment& s, std::uint64_t from);
    // What the chain from `entry` does within `within` bytes, and before
    // the segment's end: where it joins the segment's chain, or ends.
    Entry join_from(const Segment& s, std::uint64_t entry, std::uint64_t within) const;
    bool is_place(std::uint64_t a) const;
    void set_place(std::uint64_t a, bool on);
    void clear(std::uint64_t from, std::uint64_t to);

    const InstructionChain& chain_;
    std::uint64_t start_;
    std::uint64_t stop_;
    std::vector<Segment> segments_;
    std::vector<std::uint64_t> places_;  // a bit a byte from start_: the chain's places
    bool ends_ = false;                  // the chain from the start ends before stop_,
    std::uint64_t chain_end_ = 0;        // here
};

}  // namespace watch
