/*
 * Finds the function around a code address from the best source that has it: a call frame entry
 * covering it, then a sized function symbol covering it, else the gap between the nearest known
 * starts on either side. The boundaries within a range come from the frame entry that gave it.
 */
#include "watch/function_bounds.h"

#include <algorithm>

namespace watch {

FunctionBounds::FunctionBounds(const ElfFile& file) : file_(file), entries_(file), entry_starts_(entries_.starts()) {
    for (const Symbol& s : file.symbols(false))
        if (s.function && s.defined && s.address != 0) symbols_.push_back({s.address, s.size});
    // find() searches by bisection, which needs address order.
    std::sort(symbols_.begin(), symbols_.end(), [](const Start& a, const Start& b) { return a.address < b.address; });
}

FunctionRange FunctionBounds::find(std::uint64_t address) const {
    const CodeRange* code = file_.code_at(address);
    // Outside all code the range is empty, at the address itself.
    if (code == nullptr) return {address, address, address, 0};
    const auto within = [&](FunctionRange r) {
        // An entry or symbol may reach past the code range; after this, start <= known_code_end <=
        // end.
        r.start = std::max(r.start, code->address);
        r.end = std::min(r.end, code->end());
        r.known_code_end = std::clamp(r.known_code_end, r.start, r.end);
        return r;
    };
    if (const std::optional<CoveredRange> e = entries_.covering(address))
        return within({e->start, e->end, e->end, e->entry});

    // A function symbol that covers it.
    const auto after = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                                        [](std::uint64_t a, const Start& s) { return a < s.address; });
    // The last symbol at or below the address, unless it lies before this code range.
    const Start* symbol =
        after != symbols_.begin() && std::prev(after)->address >= code->address ? &*std::prev(after) : nullptr;
    if (symbol != nullptr && symbol->size != 0 && address < symbol->address + symbol->size)
        return within({symbol->address, symbol->address + symbol->size, symbol->address + symbol->size, 0});

    // Else the code before it: from the nearest start known before it, up
    // to the next one after it.
    FunctionRange range{code->address, code->end(), code->address, 0};
    if (symbol != nullptr) {
        range.start = symbol->address;
        range.known_code_end = symbol->address + symbol->size;
    }
    if (after != symbols_.end()) range.end = std::min(range.end, after->address);
    const auto next_entry = std::upper_bound(entry_starts_.begin(), entry_starts_.end(), address);
    if (next_entry != entry_starts_.end()) range.end = std::min(range.end, *next_entry);
    // A frame entry starting no earlier than the symbol is the nearer start. With a symbol at
    // 0x1100 of size 0x20, an entry 0x1200 to 0x1240 and the next start at 0x1300, address 0x1280
    // gets 0x1200 to 0x1300, known code ending at 0x1240.
    if (const std::optional<CoveredRange> before = entries_.last_before(address);
        before && before->start >= range.start) {
        range.start = before->start;
        range.known_code_end = std::max(range.known_code_end, before->end);
    }
    // An object without call frame information says nothing of its code by
    // it (Free Pascal's programs have none): all of it is taken for code.
    if (entry_starts_.empty()) range.known_code_end = range.end;
    return within(range);
}

std::vector<std::uint64_t> FunctionBounds::boundaries(const FunctionRange& range) const {
    // find() leaves entry at 0 where no frame entry covers the address, so there are no rows to
    // ask for.
    if (range.entry == 0) return {range.start};
    std::vector<std::uint64_t> rows = entries_.rows({range.start, range.end, range.entry});
    if (rows.empty() || rows.front() != range.start) rows.insert(rows.begin(), range.start);
    std::erase_if(rows, [&](std::uint64_t a) { return a >= range.end; });
    return rows;
}

}  // namespace watch
