#include "watch/frame_rules.h"

#include <dwarf.h>

#include <cstdlib>
#include <optional>

namespace watch {

std::optional<CfaRule> register_and_offset(const Dwarf_Op* ops, std::size_t count) {
    if (count != 1) return std::nullopt;
    // libdw gives a rule of a register and an offset (DW_CFA_def_cfa and
    // the like) as DW_OP_bregx, register then offset; an expression
    // (DW_CFA_def_cfa_expression) as its own operations, of which one
    // DW_OP_bregN alone is the same rule.
    if (ops[0].atom == DW_OP_bregx)
        return CfaRule{static_cast<int>(ops[0].number), static_cast<std::int64_t>(ops[0].number2)};
    if (ops[0].atom >= DW_OP_breg0 && ops[0].atom <= DW_OP_breg31)
        return CfaRule{ops[0].atom - DW_OP_breg0, static_cast<std::int64_t>(ops[0].number)};
    return std::nullopt;
}

void add_frame_rules(const ElfFile& file, std::vector<Writer>& writers) {
    if (writers.empty()) return;
    // .eh_frame, as the loader's unwinder and libdwfl read it; owned by the
    // Elf descriptor's data, freed by dwarf_cfi_end.
    Dwarf_CFI* cfi = dwarf_getcfi_elf(file.elf());
    if (cfi == nullptr) return;
    for (Writer& w : writers) {
        Dwarf_Frame* frame = nullptr;
        if (dwarf_cfi_addrframe(cfi, w.address, &frame) != 0) continue;
        Dwarf_Op* ops = nullptr;
        std::size_t count = 0;
        if (dwarf_frame_cfa(frame, &ops, &count) == 0)
            if (const std::optional<CfaRule> rule = register_and_offset(ops, count)) {
                w.cfa_register = static_cast<std::int16_t>(rule->reg);
                w.cfa_offset = rule->offset;
            }
        std::free(frame);  // NOLINT(cppcoreguidelines-no-malloc): libdw's frame is malloc's
    }
    dwarf_cfi_end(cfi);
}

}  // namespace watch
