#include "watch/load_reach.h"

#include <elf.h>

#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// A function reached, and how.
struct Entered {
    std::uint64_t caller = 0;  // the function whose call reached it; 0 for an init function
    std::uint64_t init_function = 0;
};

class Search {
public:
    Search(const ElfFile& file, const FunctionBounds& bounds, const std::set<std::uint64_t>& writers)
        : file_(file), bounds_(bounds), decoder_(file.code32()), writers_(writers) {
        const std::vector<GElf_Dyn> dynamic = file.dynamic();
        slots_ = own_slots(file, dynamic);
        got_ = global_offset_table(dynamic);
    }

    std::map<std::uint64_t, Reached> run(const std::vector<std::uint64_t>& init_functions) {
        for (const std::uint64_t f : init_functions) enter(f, {0, f});
        while (!calls_.empty() && found_.size() < writers_.size()) {
            const auto [address, how] = calls_.front();
            calls_.pop_front();
            follow(address, how);
        }
        std::map<std::uint64_t, Reached> out;
        for (const auto& [writer, function] : found_) {
            Reached r{function, {}, 0};
            std::uint64_t at = function;
            for (std::size_t steps = 0; steps < 256; ++steps) {
                const Entered& e = entered_.at(at);
                r.init_function = e.init_function;
                if (e.caller == 0) break;
                r.callers.insert(r.callers.begin(), e.caller);
                at = e.caller;
            }
            out[writer] = r;
        }
        return out;
    }

private:
    // The start of the function a call or jump to `address` enters: in a
    // linkage table, the stub that begins there.
    std::optional<FunctionRange> function_at(std::uint64_t address) const {
        const CodeRange* code = file_.code_at(address);
        if (code == nullptr) return std::nullopt;
        if (code->linkage_stubs) {
            const std::uint64_t end = std::min(code->end(), address + 32);
            return FunctionRange{address, end, end, 0};
        }
        const FunctionRange range = bounds_.find(address);
        if (!range.contains(address)) return std::nullopt;
        return range;
    }

    void enter(std::uint64_t address, Entered how) {
        const std::optional<FunctionRange> range = function_at(address);
        if (!range) return;
        entered_.emplace(range->start, how);
        calls_.emplace_back(address, how);
    }

    std::optional<std::uint64_t> target_of(const Instruction& x) const {
        if (x.info.operand_count_visible < 1) return std::nullopt;
        const ZydisDecodedOperand& op = x.operands[0];
        ZyanU64 address = 0;
        if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && op.imm.is_relative &&
            ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&x.info, &op, x.address, &address)))
            return address;
        if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.type == ZYDIS_MEMOP_TYPE_MEM)
            if (const std::optional<std::uint64_t> slot = slot_of(x, op))
                if (const auto found = slots_.find(*slot); found != slots_.end()) return found->second;
        return std::nullopt;
    }

    // A memory operand's address, where the code shows it: RIP-relative,
    // absolute, or (in an i386 PLT stub) relative to the global offset
    // table, which %ebx holds there.
    std::optional<std::uint64_t> slot_of(const Instruction& x, const ZydisDecodedOperand& op) const {
        if (op.mem.index != ZYDIS_REGISTER_NONE || op.mem.segment == ZYDIS_REGISTER_FS ||
            op.mem.segment == ZYDIS_REGISTER_GS)
            return std::nullopt;
        ZyanU64 address = 0;
        if (op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_NONE)
            return ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&x.info, &op, x.address, &address))
                       ? std::optional<std::uint64_t>(address)
                       : std::nullopt;
        const CodeRange* code = file_.code_at(x.address);
        if (code != nullptr && code->linkage_stubs && op.mem.base == ZYDIS_REGISTER_EBX && got_ != 0)
            return (got_ + static_cast<std::uint64_t>(op.mem.disp.value)) & 0xFFFFFFFFU;
        return std::nullopt;
    }

    // Whether the code at `at` is met for the first time: a bit a byte of
    // each code range, as the ways through a large object meet millions of
    // instructions.
    bool first_visit(const CodeRange& code, std::uint64_t at) {
        std::vector<bool>& seen = visited_[code.address];
        if (seen.empty()) seen.resize(code.bytes.size());
        const auto i = static_cast<std::size_t>(at - code.address);  // within the range, checked
        if (seen[i]) return false;
        seen[i] = true;
        return true;
    }

    // Where the instruction x at a place of the function goes: within the
    // function, on a way to follow; out of it, or by a call, into a
    // function entered in turn.
    void take(const Instruction& x, const FunctionRange& range, const Entered& as_caller,
              std::deque<std::uint64_t>& ways) {
        const ZydisInstructionCategory c = x.info.meta.category;
        if (c != ZYDIS_CATEGORY_CALL && c != ZYDIS_CATEGORY_UNCOND_BR && c != ZYDIS_CATEGORY_COND_BR) return;
        const std::optional<std::uint64_t> target = target_of(x);
        if (!target) return;
        if (range.contains(*target) && c != ZYDIS_CATEGORY_CALL)
            ways.push_back(*target);
        else
            enter(*target, as_caller);
    }

    // The code from `entry` as it runs, within its function: the writers it
    // meets are found, the functions it calls or jumps to entered in turn.
    // A jump through a table (a switch) goes to cases of the function that
    // are not known: then all of the function is taken to run.
    void follow(std::uint64_t entry, Entered how) {
        const std::optional<FunctionRange> range = function_at(entry);
        if (!range) return;
        const CodeRange* code = file_.code_at(entry);
        const std::uint64_t function = range->start;
        const Entered as_caller{function, how.init_function};
        bool through_table = false;
        std::deque<std::uint64_t> ways{entry};
        while (!ways.empty()) {
            std::uint64_t at = ways.front();
            ways.pop_front();
            while (range->contains(at) && first_visit(*code, at)) {
                Instruction x;
                if (!decoder_.decode(code->bytes.subspan(static_cast<std::size_t>(at - code->address)), at, x)) break;
                if (writers_.contains(at)) found_.emplace(at, function);
                take(x, *range, as_caller, ways);
                const ZydisInstructionCategory c = x.info.meta.category;
                if (c == ZYDIS_CATEGORY_RET || x.info.mnemonic == ZYDIS_MNEMONIC_HLT ||
                    x.info.mnemonic == ZYDIS_MNEMONIC_UD2)
                    break;
                if (c == ZYDIS_CATEGORY_UNCOND_BR) {
                    through_table = through_table || (!target_of(x) && !code->linkage_stubs &&
                                                      x.operands[0].type != ZYDIS_OPERAND_TYPE_IMMEDIATE);
                    break;
                }
                at = x.end();
            }
        }
        if (!through_table || !swept_.insert(function).second) return;
        std::deque<std::uint64_t> ignored;
        for_each_instruction(decoder_, code->bytes, code->address, range->start, range->end, range->known_code_end,
                             [&](const Instruction& x) {
                                 if (writers_.contains(x.address)) found_.emplace(x.address, function);
                                 take(x, *range, as_caller, ignored);
                             });
    }

    const ElfFile& file_;
    const FunctionBounds& bounds_;
    X86Decoder decoder_;
    const std::set<std::uint64_t>& writers_;
    std::unordered_map<std::uint64_t, std::uint64_t> slots_;
    std::uint64_t got_ = 0;
    std::unordered_map<std::uint64_t, Entered> entered_;  // by function start: the first way in
    std::deque<std::pair<std::uint64_t, Entered>> calls_;
    std::unordered_map<std::uint64_t, std::vector<bool>> visited_;  // by code range
    std::unordered_set<std::uint64_t> swept_;                       // functions taken whole
    std::map<std::uint64_t, std::uint64_t> found_;                  // writer, its function
};

}  // namespace

std::map<std::uint64_t, Reached> writers_reached_at_load(const ElfFile& file, const FunctionBounds& bounds,
                                                         const std::vector<std::uint64_t>& init_functions,
                                                         const std::set<std::uint64_t>& writers) {
    return Search(file, bounds, writers).run(init_functions);
}

}  // namespace watch
