// The places where the brief decoding of a function finds an instruction
// beginning: a chain, from a place known to begin one, in which each next
// place is just past the instruction at the one before. A byte that begins
// no instruction is passed over where the bytes are known to be code
// (before known_code_end), and ends the chain from there on, where they may
// be data (function_bounds.h).
//
// To know whether a candidate far from the last known start is an
// instruction, the chain has to be followed all the way to it. But the next
// place is a function of the place alone, so two chains that step on one
// place once go on as one; and x86 code brings chains started a few bytes
// apart together within a few instructions. A chain that comes from before
// a place w steps on one of the places w, w+1, ... w+14 (no instruction is
// longer than 15 bytes), and it cannot end before w where all of that is
// known code. So where the chains from each of those 15 places arrive at one
// place near the candidate, the chain from the known start arrives there
// too, whichever of them it is: a few dozen bytes decoded instead of all the
// bytes before. Where they do not all meet, nothing is concluded, and the
// caller decodes from where it is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "watch/x86_decoder.h"

namespace watch {

class InstructionChain {
public:
    // `code` holds the bytes from `base` on; the chain stays below `end`.
    InstructionChain(const X86Decoder& decoder, std::span<const std::uint8_t> code, std::uint64_t base,
                     std::uint64_t end, std::uint64_t known_code_end);

    struct Step {
        bool decoded = false;    // an instruction begins at the place (in `info`)
        bool ends = false;       // the chain ends at the place: no instruction, and not known code
        std::uint64_t next = 0;  // else the next place
    };
    // One step from `at` (below `end`).
    Step step(std::uint64_t at, ZydisDecodedInstruction& info) const;

    // The last place at or before `site` of the chains from each of the 15
    // places from `from` on, where it is the same for all of them; nullopt
    // where it is not, or where a chain could end before `from` (it lies
    // past the known code). `decoded` counts the bytes decoded.
    std::optional<std::uint64_t> meeting_place(std::uint64_t from, std::uint64_t site, std::uint64_t& decoded) const;

    // The most places a chain can pass over in one step.
    static constexpr std::uint64_t kLongest = ZYDIS_MAX_INSTRUCTION_LENGTH;

private:
    const X86Decoder& decoder_;
    std::span<const std::uint8_t> code_;
    std::uint64_t base_;
    std::uint64_t end_;
    std::uint64_t known_code_end_;
};

}  // namespace watch
