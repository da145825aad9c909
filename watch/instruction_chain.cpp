#include "watch/instruction_chain.h"

namespace watch {

InstructionChain::InstructionChain(const X86Decoder& decoder, std::span<const std::uint8_t> code, std::uint64_t base,
                                   std::uint64_t end, std::uint64_t known_code_end)
    : decoder_(decoder), code_(code), base_(base), end_(end), known_code_end_(known_code_end) {}

InstructionChain::Step InstructionChain::step(std::uint64_t at, ZydisDecodedInstruction& info) const {
    if (at >= end_ || at < base_ || end_ > base_ + code_.size()) return {false, true, at};
    // Within `code` (checked above), which is in memory.
    const auto offset = static_cast<std::size_t>(at - base_);
    if (decoder_.decode_brief(code_.subspan(offset, static_cast<std::size_t>(end_ - at)), info))
        return {true, false, at + info.length};
    if (at >= known_code_end_) return {false, true, at};
    return {false, false, at + 1};
}

std::optional<std::uint64_t> InstructionChain::meeting_place(std::uint64_t from, std::uint64_t site,
                                                             std::uint64_t& decoded) const {
    // Every entry at or before the site, and no end possible before them.
    if (from + kLongest - 1 > site || site >= end_ || from > known_code_end_) return std::nullopt;
    // For each place from `from` to the site that a chain stepped on, where
    // that chain arrives (plus one; 0: not yet known). Chains that meet
    // stop at the first place known.
    std::vector<std::uint32_t> arrives(static_cast<std::size_t>(site - from + 1), 0);
    std::vector<std::uint64_t> path;
    std::optional<std::uint64_t> agreed;
    ZydisDecodedInstruction info;
    for (std::uint64_t entry = from; entry < from + kLongest; ++entry) {
        path.clear();
        std::uint64_t at = entry;
        std::uint64_t last = 0;
        for (;;) {
            if (const std::uint32_t known = arrives[static_cast<std::size_t>(at - from)]; known != 0) {
                last = from + known - 1;
                break;
            }
            path.push_back(at);
            const Step s = step(at, info);
            decoded += s.decoded ? info.length : 1;
            if (s.ends || s.next > site) {
                last = at;
                break;
            }
            at = s.next;
        }
        for (const std::uint64_t p : path)
            arrives[static_cast<std::size_t>(p - from)] = static_cast<std::uint32_t>(last - from + 1);
        if (agreed && *agreed != last) return std::nullopt;
        agreed = last;
    }
    return agreed;
}

}  // namespace watch
