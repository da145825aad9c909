#include "watch/chain_trace.h"

#include <algorithm>
#include <bit>

namespace watch {
namespace {

// How far an entry's chain is followed to join the segment's: x86 code
// brings chains together within a few instructions, and code that does not
// is followed again from the entry that is taken.
constexpr std::uint64_t kJoinWithin = 4096;
// How far an entry's chain must go on without ending for the segment to be
// followed by it.
constexpr std::uint64_t kProbe = 256;

}  // namespace

ChainTrace::ChainTrace(const InstructionChain& chain, std::uint64_t start, std::uint64_t stop)
    : chain_(chain), start_(start), stop_(std::max(start, stop)) {
    for (std::uint64_t at = start_; at < stop_; at += kSegment)
        segments_.push_back({at, std::min(stop_, at + kSegment), false, 0, 0, 0, {}});
    places_.assign(static_cast<std::size_t>((stop_ - start_) / 64 + 1), 0);
}

bool ChainTrace::is_place(std::uint64_t a) const {
    const std::uint64_t bit = a - start_;
    return ((places_[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1U) != 0;
}

void ChainTrace::set_place(std::uint64_t a, bool on) {
    const std::uint64_t bit = a - start_;
    std::uint64_t& word = places_[static_cast<std::size_t>(bit / 64)];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    word = on ? word | mask : word & ~mask;
}

void ChainTrace::clear(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t a = from; a < to; ++a) set_place(a, false);
}

void ChainTrace::follow_from(Segment& s, std::uint64_t from) {
    ZydisDecodedInstruction info;
    for (std::uint64_t at = from;;) {
        if (at >= s.end) {
            s.exit = at;
            return;
        }
        set_place(at, true);
        const InstructionChain::Step step = chain_.step(at, info);
        if (step.ends) {
            s.ends = true;
            s.chain_end = at;
            return;
        }
        s.decoded += step.decoded ? info.length : 1;
        at = step.next;
    }
}

ChainTrace::Entry ChainTrace::join_from(const Segment& s, std::uint64_t entry, std::uint64_t within) const {
    Entry e;
    ZydisDecodedInstruction info;
    for (std::uint64_t at = entry; at < s.end && at < entry + within;) {
        if (is_place(at)) {
            e.fate = Fate::Joins;
            e.at = at;
            return e;
        }
        const InstructionChain::Step step = chain_.step(at, info);
        if (step.ends) {
            e.fate = Fate::Ends;
            e.at = at;
            return e;
        }
        e.before.push_back(at);
        at = step.next;
    }
    e.before.clear();
    return e;
}

void ChainTrace::follow(std::size_t i) {
    Segment& s = segments_[i];
    if (i == 0) {
        follow_from(s, s.start);  // entered at the range's start alone
        return;
    }
    s.entries.resize(InstructionChain::kLongest);
    std::size_t k = 0;
    // The entries whose chains end within kProbe bytes, up to the first
    // whose chain goes on; the segment followed by that one. (An entry
    // before it cannot have stepped on its chain: it would not end so soon.)
    for (; k < InstructionChain::kLongest && s.start + k < s.end; ++k) {
        s.entries[k] = join_from(s, s.start + k, kProbe);
        if (s.entries[k].fate != Fate::Ends) {
            s.entries[k] = {Fate::Joins, s.start + k, {}};
            follow_from(s, s.start + k);
            break;
        }
    }
    for (++k; k < InstructionChain::kLongest && s.start + k < s.end; ++k)
        s.entries[k] = join_from(s, s.start + k, kJoinWithin);
}

void ChainTrace::join() {
    std::uint64_t entry = start_;
    for (Segment& s : segments_) {
        if (ends_ || entry >= s.end) {
            clear(s.start, s.end);  // the chain ended before, or passes over it
            continue;
        }
        // The chain from the segment before steps on one of its 15 first
        // places (the range's start, in the first).
        const auto k = static_cast<std::size_t>(entry - s.start);
        if (!s.entries.empty()) {
            const Entry& e = s.entries[k];
            if (e.fate == Fate::Joins) {
                clear(s.start, e.at);
            } else {
                clear(s.start, s.end);
                s.ends = e.fate == Fate::Ends;
                s.chain_end = e.at;
                if (s.ends) set_place(e.at, true);
            }
            for (const std::uint64_t a : e.before) set_place(a, true);
            if (e.fate == Fate::Unknown) follow_from(s, entry);
        }
        if (s.ends) {
            ends_ = true;
            chain_end_ = s.chain_end;
            continue;
        }
        entry = s.exit;
    }
}

std::uint64_t ChainTrace::place_at(std::uint64_t site) const {
    if (ends_ && site >= chain_end_) return chain_end_;
    // Places are at most the longest instruction apart: the last one is in
    // this word or the one before.
    std::uint64_t bit = std::min(site, stop_ - 1) - start_;
    for (auto word = static_cast<std::size_t>(bit / 64);; --word) {
        const unsigned shift = 63 - static_cast<unsigned>(bit % 64);
        const std::uint64_t below = places_[word] << shift;  // the bits at or before `bit`, at the top
        if (below != 0) return start_ + bit - static_cast<unsigned>(std::countl_zero(below));
        if (word == 0) return start_;
        bit = word * 64 - 1;
    }
}

std::optional<std::uint64_t> ChainTrace::instruction_from(std::uint64_t from, std::uint64_t below) const {
    ZydisDecodedInstruction info;
    for (std::uint64_t a = std::max(from, start_); a < std::min(below, stop_); ++a)
        if (is_place(a) && chain_.step(a, info).decoded) return a;
    return std::nullopt;
}

std::uint64_t ChainTrace::decoded_bytes() const {
    std::uint64_t n = 0;
    for (const Segment& s : segments_) n += s.decoded;
    return n;
}

}  // namespace watch
