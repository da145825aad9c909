/*
 * Collects the relocation tables and the symbol table that an object's dynamic section names, and
 * works out what the loader would store for an entry. The constructor keeps addresses and sizes
 * only; for_each decodes the entries of both ELF classes into one Relocation form, and value takes
 * such an entry and resolves it, through defined_symbol where it names a symbol. The ElfFile is
 * held by reference, so it must outlive this object.
 */
#include "watch/relocations.h"

#include <elf.h>

#include <cstring>

namespace watch {

Relocations::Relocations(const ElfFile& file, const std::vector<GElf_Dyn>& dynamic) : file_(file) {
    Table rela{0, 0, true};
    Table rel{0, 0, false};
    // Until a DT_PLTREL entry says otherwise, the PLT table is taken as RELA in a 64-bit object
    // and REL in a 32-bit one.
    Table plt{0, 0, !file.code32()};
    for (const GElf_Dyn& d : dynamic) {
        switch (d.d_tag) {
        case DT_RELA: rela.address = d.d_un.d_ptr; break;
        case DT_RELASZ: rela.size = d.d_un.d_val; break;
        case DT_REL: rel.address = d.d_un.d_ptr; break;
        case DT_RELSZ: rel.size = d.d_un.d_val; break;
        case DT_JMPREL: plt.address = d.d_un.d_ptr; break;
        case DT_PLTRELSZ: plt.size = d.d_un.d_val; break;
        case DT_PLTREL: plt.rela = d.d_un.d_val == DT_RELA; break;
        case DT_SYMTAB: symtab_ = d.d_un.d_ptr; break;
        default: break;
        }
    }
    for (const Table& t : {rela, rel, plt})
        if (t.size != 0) tables_.push_back(t);
}

void Relocations::for_each(const std::function<void(const Relocation&)>& visit) const {
    const bool wide = !file_.code32();
    for (const Table& t : tables_) {
        const std::span<const std::uint8_t> bytes = file_.bytes_at(t.address, t.size);
        const std::size_t entry = wide ? (t.rela ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel))
                                       : (t.rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel));
        // A partial entry at the end is ignored: 50 bytes of 24-byte Elf64_Rela give entries at 0
        // and 24, and 48 + 24 exceeds 50.
        for (std::size_t at = 0; at + entry <= bytes.size(); at += entry) {
            Relocation r;
            r.has_addend = t.rela;
            if (wide) {
                Elf64_Rela e{};
                // A REL entry is laid out as the start of a RELA one, so copying only its size
                // fills offset and info and leaves the addend zero.
                std::memcpy(&e, bytes.data() + at, entry);
                r.offset = e.r_offset;
                r.type = static_cast<unsigned>(ELF64_R_TYPE(e.r_info));
                r.symbol = ELF64_R_SYM(e.r_info);
                r.addend = t.rela ? e.r_addend : 0;
            } else {
                Elf32_Rela e{};
                std::memcpy(&e, bytes.data() + at, entry);
                r.offset = e.r_offset;
                r.type = ELF32_R_TYPE(e.r_info);
                r.symbol = ELF32_R_SYM(e.r_info);
                r.addend = t.rela ? e.r_addend : 0;
            }
            visit(r);
        }
    }
}

std::optional<std::uint64_t> Relocations::defined_symbol(std::uint64_t index) const {
    if (symtab_ == 0) return std::nullopt;
    const bool wide = !file_.code32();
    const std::uint64_t entry = wide ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    const std::span<const std::uint8_t> bytes = file_.bytes_at(symtab_ + index * entry, entry);
    if (bytes.empty()) return std::nullopt;
    std::uint64_t symbol_value = 0;
    unsigned section = SHN_UNDEF;
    if (wide) {
        Elf64_Sym s;
        std::memcpy(&s, bytes.data(), sizeof s);
        symbol_value = s.st_value;
        section = s.st_shndx;
    } else {
        Elf32_Sym s;
        std::memcpy(&s, bytes.data(), sizeof s);
        symbol_value = s.st_value;
        section = s.st_shndx;
    }
    if (section == SHN_UNDEF) return std::nullopt;
    return symbol_value;
}

std::optional<std::uint64_t> Relocations::value(const Relocation& r) const {
    // Evaluated only for the kinds that use an addend, since for REL it reads the word at the
    // target, which may fail.
    const auto addend = [&]() -> std::optional<std::uint64_t> {
        if (r.has_addend) return static_cast<std::uint64_t>(r.addend);
        return file_.read_word(r.offset);
    };
    // x86-64 and i386 number these kinds alike.
    static_assert(R_X86_64_RELATIVE == R_386_RELATIVE && R_X86_64_64 == R_386_32 &&
                  R_X86_64_JUMP_SLOT == R_386_JMP_SLOT && R_X86_64_GLOB_DAT == R_386_GLOB_DAT);
    // A 32-bit sum wraps at 32 bits: symbol 0x1000 plus a word of 0xFFFFFFFC is 0x100000FFC,
    // masked to 0xFFC.
    const std::uint64_t width = file_.code32() ? 0xFFFFFFFFU : ~std::uint64_t{0};
    if (r.type == R_X86_64_RELATIVE) return addend();
    const bool absolute = r.type == R_X86_64_64;
    const bool slot = r.type == R_X86_64_JUMP_SLOT || r.type == R_X86_64_GLOB_DAT;
    if (!absolute && !slot) return std::nullopt;
    const std::optional<std::uint64_t> symbol = defined_symbol(r.symbol);
    if (!symbol) return std::nullopt;
    if (slot) return *symbol;  // the loader writes the symbol's value alone
    const std::optional<std::uint64_t> a = addend();
    return a ? std::optional<std::uint64_t>((*symbol + *a) & width) : std::nullopt;
}

}  // namespace watch
