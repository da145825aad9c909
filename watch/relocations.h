// The dynamic relocations of an object, read in place from the tables its
// dynamic section names (DT_RELA, DT_REL, DT_JMPREL): what the loader will
// write where. x86 is little-endian, as every build of this is; a table
// holds thousands of entries, so they are not copied.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "watch/elf_file.h"

namespace watch {

struct Relocation {
    std::uint64_t offset = 0;  // the link-time address written
    unsigned type = 0;         // R_X86_64_* or R_386_*
    std::uint64_t symbol = 0;  // index in the dynamic symbol table
    std::int64_t addend = 0;   // RELA's; REL's is the word in place
    bool has_addend = false;
};

class Relocations {
public:
    Relocations(const ElfFile& file, const std::vector<GElf_Dyn>& dynamic);

    void for_each(const std::function<void(const Relocation&)>& visit) const;
    // The value the loader writes for a relative relocation, or one against
    // a symbol the object defines; nullopt for any other.
    std::optional<std::uint64_t> value(const Relocation& r) const;

private:
    // The value of a dynamic symbol the object defines itself; nullopt for
    // one it takes from elsewhere.
    std::optional<std::uint64_t> defined_symbol(std::uint64_t index) const;

    struct Table {
        std::uint64_t address = 0;
        std::uint64_t size = 0;
        bool rela = false;
    };

    const ElfFile& file_;
    std::vector<Table> tables_;
    std::uint64_t symtab_ = 0;
};

}  // namespace watch
