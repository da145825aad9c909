#include "watch/load_reach.h"

#include <elf.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>

#include "watch/relocations.h"
#include "watch/x86_decoder.h"

namespace watch {
namespace {

// What the loader writes into each slot it fills with an address of this
// object: a PLT slot or GOT entry of a function it defines, a relative one.
std::unordered_map<std::uint64_t, std::uint64_t> own_slots(const ElfFile& file, const std::vector<GElf_Dyn>& dynamic) {
    std::unordered_map<std::uint64_t, std::uint64_t> slots;
    const Relocations relocations(file, dynamic);
    relocations.for_each([&](const Relocation& r) {
        if (const std::optional<std::uint64_t> v = relocations.value(r)) slots[r.offset] = *v;
    });
    return slots;
}

std::uint64_t global_offset_table(const std::vector<GElf_Dyn>& dynamic) {
    for (const GElf_Dyn& d : dynamic)
        if (d.d_tag == DT_PLTGOT) return d.d_un.d_ptr;
    return 0;
}

class Search {
public:
    Search(const ElfFile& file, const FunctionBounds& bounds) : file_(file), bounds_(bounds), decoder_(file.code32()) {
        const std::vector<GElf_Dyn> dynamic = file.dynamic();
        slots_ = own_slots(file, dynamic);
        got_ = global_offset_table(dynamic);
    }

    std::map<std::uint64_t, Reached> run(const std::vector<std::uint64_t>& init_functions,
                                         const std::map<std::uint64_t, std::uint64_t>& wanted) {
        for (const std::uint64_t f : init_functions) reach(f, f, 0);
        while (!queue_.empty() && !all_found(wanted)) {
            const auto [start, entry] = queue_.front();
            queue_.pop_front();
            const Reached how = reached_.at(start);
            for (const std::uint64_t target : targets_of(start, entry)) reach(target, how.init_function, start);
        }
        return reached_;
    }

private:
    bool all_found(const std::map<std::uint64_t, std::uint64_t>& wanted) const {
        return std::ranges::all_of(wanted, [this](const auto& w) {
            const auto found = reached_.find(w.first);
            return found != reached_.end() && found->second.entry <= w.second;
        });
    }

    // The function that holds `address`, reached there; to be decoded from
    // there where that is lower than where it was reached before. In a
    // linkage table, the stub that begins there.
    void reach(std::uint64_t address, std::uint64_t init_function, std::uint64_t caller) {
        const CodeRange* code = file_.code_at(address);
        if (code == nullptr) return;
        std::uint64_t start = address;
        if (!code->linkage_stubs) {
            const FunctionRange range = bounds_.find(address);
            if (!range.contains(address)) return;
            start = range.start;
        }
        const auto [it, inserted] = reached_.emplace(start, Reached{init_function, caller, address});
        if (!inserted && address >= it->second.entry) return;
        it->second.entry = address;
        queue_.emplace_back(start, address);
    }

    // Where a jump through the slot at `slot` goes, where the loader fills
    // it with a function of this object.
    std::optional<std::uint64_t> through_slot(std::uint64_t slot) const {
        if (const auto found = slots_.find(slot); found != slots_.end()) return found->second;
        return std::nullopt;
    }

    // The memory operand's address, where the code shows it: RIP-relative,
    // absolute, or (i386 position-independent code) relative to the global
    // offset table, which %ebx holds in a PLT stub.
    std::optional<std::uint64_t> slot_of(const Instruction& x, const ZydisDecodedOperand& op, bool in_stub) const {
        if (op.mem.index != ZYDIS_REGISTER_NONE || op.mem.segment == ZYDIS_REGISTER_FS ||
            op.mem.segment == ZYDIS_REGISTER_GS)
            return std::nullopt;
        ZyanU64 address = 0;
        if (op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_NONE) {
            if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&x.info, &op, x.address, &address))) return std::nullopt;
            return address;
        }
        if (in_stub && op.mem.base == ZYDIS_REGISTER_EBX && got_ != 0)
            return (got_ + static_cast<std::uint64_t>(op.mem.disp.value)) & 0xFFFFFFFFU;
        return std::nullopt;
    }

    // The addresses the direct calls and jumps of a function from `entry`
    // on go to, and those its jumps and calls through this object's slots
    // go to.
    std::vector<std::uint64_t> targets_of(std::uint64_t start, std::uint64_t entry) const {
        std::vector<std::uint64_t> targets;
        const CodeRange* code = file_.code_at(start);
        if (code == nullptr) return targets;
        // A stub of a linkage table: only the stub that was called, up to
        // its jump through the slot.
        const std::uint64_t stub_end = std::min(code->end(), start + 32);
        const FunctionRange range =
            code->linkage_stubs ? FunctionRange{start, stub_end, stub_end, 0} : bounds_.find(start);
        for (const Instruction& x : decode_run(decoder_, code->bytes, code->address, entry, range.end,
                                               std::max(range.known_code_end, entry))) {
            const ZydisInstructionCategory category = x.info.meta.category;
            if (category != ZYDIS_CATEGORY_CALL && category != ZYDIS_CATEGORY_UNCOND_BR &&
                category != ZYDIS_CATEGORY_COND_BR)
                continue;
            if (x.info.operand_count_visible < 1) continue;
            const ZydisDecodedOperand& op = x.operands[0];
            if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && op.imm.is_relative) {
                ZyanU64 target = 0;
                if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&x.info, &op, x.address, &target)) &&
                    (target < range.start || target >= range.end))
                    targets.push_back(target);
            } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.type == ZYDIS_MEMOP_TYPE_MEM) {
                if (const std::optional<std::uint64_t> slot = slot_of(x, op, code->linkage_stubs))
                    if (const std::optional<std::uint64_t> target = through_slot(*slot)) targets.push_back(*target);
            }
            if (code->linkage_stubs && category == ZYDIS_CATEGORY_UNCOND_BR) break;
        }
        return targets;
    }

    const ElfFile& file_;
    const FunctionBounds& bounds_;
    X86Decoder decoder_;
    std::unordered_map<std::uint64_t, std::uint64_t> slots_;
    std::uint64_t got_ = 0;
    std::map<std::uint64_t, Reached> reached_;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> queue_;  // function start, where to decode from
};

}  // namespace

std::map<std::uint64_t, Reached> reached_at_load(const ElfFile& file, const FunctionBounds& bounds,
                                                 const std::vector<std::uint64_t>& init_functions,
                                                 const std::map<std::uint64_t, std::uint64_t>& wanted) {
    return Search(file, bounds).run(init_functions, wanted);
}

}  // namespace watch
