#include "watch/init_functions.h"

#include <elf.h>

#include <cstring>
#include <map>
#include <optional>

namespace watch {
namespace {

struct Array {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    bool holds(std::uint64_t a) const { return a >= address && a - address < size; }
};

// The value each word of the init arrays will hold once relocated, from
// the relocations of the dynamic section. Only those that can fill an init
// array are taken: relative ones, and absolute ones against a symbol the
// object defines. The tables are read in place (x86 is little-endian, as
// the build is): an object's tables hold many thousands of relocations, of
// which the arrays take a few.
class Relocated {
public:
    Relocated(const ElfFile& file, std::vector<Array> arrays) : file_(file), arrays_(std::move(arrays)) {}

    void read(const std::vector<GElf_Dyn>& dynamic) {
        std::uint64_t rela = 0, rela_size = 0, rel = 0, rel_size = 0;
        for (const GElf_Dyn& d : dynamic) {
            switch (d.d_tag) {
            case DT_RELA: rela = d.d_un.d_ptr; break;
            case DT_RELASZ: rela_size = d.d_un.d_val; break;
            case DT_REL: rel = d.d_un.d_ptr; break;
            case DT_RELSZ: rel_size = d.d_un.d_val; break;
            case DT_SYMTAB: symtab_ = d.d_un.d_ptr; break;
            default: break;
            }
        }
        // x86-64 relocates with RELA, i386 with REL. DT_RELR's words are
        // relative relocations whose addend is the word in place, the
        // link-time address already: nothing to change.
        if (!file_.code32() && rela_size != 0) read_rela(file_.bytes_at(rela, rela_size));
        if (file_.code32() && rel_size != 0) read_rel(file_.bytes_at(rel, rel_size));
    }

    // The word at `address` once relocated.
    std::optional<std::uint64_t> word(std::uint64_t address) const {
        if (const auto found = values_.find(address); found != values_.end()) return found->second;
        return file_.read_word(address);
    }

private:
    bool in_arrays(std::uint64_t a) const {
        for (const Array& array : arrays_)
            if (array.holds(a)) return true;
        return false;
    }

    // A symbol's value where the object defines it.
    std::optional<std::uint64_t> symbol_value(std::uint64_t index) const {
        if (symtab_ == 0) return std::nullopt;
        const std::uint64_t entry = file_.code32() ? sizeof(Elf32_Sym) : sizeof(Elf64_Sym);
        const std::span<const std::uint8_t> bytes = file_.bytes_at(symtab_ + index * entry, entry);
        if (bytes.empty()) return std::nullopt;
        if (file_.code32()) {
            Elf32_Sym s;
            std::memcpy(&s, bytes.data(), sizeof s);
            return s.st_shndx == SHN_UNDEF ? std::nullopt : std::optional<std::uint64_t>(s.st_value);
        }
        Elf64_Sym s;
        std::memcpy(&s, bytes.data(), sizeof s);
        return s.st_shndx == SHN_UNDEF ? std::nullopt : std::optional<std::uint64_t>(s.st_value);
    }

    void read_rela(std::span<const std::uint8_t> table) {
        for (std::size_t at = 0; at + sizeof(Elf64_Rela) <= table.size(); at += sizeof(Elf64_Rela)) {
            Elf64_Rela r;
            std::memcpy(&r, table.data() + at, sizeof r);
            if (!in_arrays(r.r_offset)) continue;
            const auto addend = static_cast<std::uint64_t>(r.r_addend);
            if (ELF64_R_TYPE(r.r_info) == R_X86_64_RELATIVE) {
                values_[r.r_offset] = addend;
            } else if (ELF64_R_TYPE(r.r_info) == R_X86_64_64) {
                if (const std::optional<std::uint64_t> v = symbol_value(ELF64_R_SYM(r.r_info))) values_[r.r_offset] = *v + addend;
            }
        }
    }

    // REL keeps the addend in place: a relative word is already the
    // link-time address.
    void read_rel(std::span<const std::uint8_t> table) {
        for (std::size_t at = 0; at + sizeof(Elf32_Rel) <= table.size(); at += sizeof(Elf32_Rel)) {
            Elf32_Rel r;
            std::memcpy(&r, table.data() + at, sizeof r);
            if (!in_arrays(r.r_offset) || ELF32_R_TYPE(r.r_info) != R_386_32) continue;
            const std::optional<std::uint64_t> v = symbol_value(ELF32_R_SYM(r.r_info));
            const std::optional<std::uint64_t> addend = file_.read_word(r.r_offset);
            if (v && addend) values_[r.r_offset] = (*v + *addend) & 0xFFFFFFFFU;
        }
    }

    const ElfFile& file_;
    std::vector<Array> arrays_;
    std::uint64_t symtab_ = 0;
    std::map<std::uint64_t, std::uint64_t> values_;
};

void append_array(const ElfFile& file, const Relocated& words, Array a, std::vector<std::uint64_t>& out) {
    const std::uint64_t word = file.code32() ? 4 : 8;
    // 0 and -1 are the old markers of a list's ends, never a function.
    const std::uint64_t minus_one = file.code32() ? 0xFFFFFFFFU : ~std::uint64_t{0};
    for (std::uint64_t at = a.address; at + word <= a.address + a.size; at += word) {
        const std::optional<std::uint64_t> v = words.word(at);
        if (v && *v != 0 && *v != minus_one) out.push_back(*v);
    }
}

}  // namespace

std::vector<std::uint64_t> init_functions(const ElfFile& file) {
    std::vector<std::uint64_t> out;
    const std::vector<GElf_Dyn> dynamic = file.dynamic();
    if (dynamic.empty()) {
        // A static program: its start-up code runs the preinit array,
        // _init (the .init section) and the init array, as they are.
        const Relocated words(file, {});
        for (const GElf_Shdr& s : file.sections(SHT_PREINIT_ARRAY)) append_array(file, words, {s.sh_addr, s.sh_size}, out);
        if (const std::optional<GElf_Shdr> init = file.section(".init")) out.push_back(init->sh_addr);
        for (const GElf_Shdr& s : file.sections(SHT_INIT_ARRAY)) append_array(file, words, {s.sh_addr, s.sh_size}, out);
        return out;
    }
    Array preinit, init_array;
    std::uint64_t init = 0;
    for (const GElf_Dyn& d : dynamic) {
        switch (d.d_tag) {
        case DT_PREINIT_ARRAY: preinit.address = d.d_un.d_ptr; break;
        case DT_PREINIT_ARRAYSZ: preinit.size = d.d_un.d_val; break;
        case DT_INIT: init = d.d_un.d_ptr; break;
        case DT_INIT_ARRAY: init_array.address = d.d_un.d_ptr; break;
        case DT_INIT_ARRAYSZ: init_array.size = d.d_un.d_val; break;
        default: break;
        }
    }
    // The loader runs a preinit array only for the program.
    if (!file.is_program()) preinit = {};
    Relocated words(file, {preinit, init_array});
    words.read(dynamic);
    append_array(file, words, preinit, out);
    if (init != 0) out.push_back(init);
    append_array(file, words, init_array, out);
    return out;
}

}  // namespace watch
