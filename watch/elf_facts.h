// What the tracer reads from an executable's or the loader's file at exec
// (with elfutils' libelf): its class, its entry point, the loader it names
// and where the loader's debugger interface lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "watch/code_map.h"

namespace watch {

struct ElfFacts {
    ElfClass elf_class = ElfClass::Elf64;
    std::uint64_t entry = 0;  // e_entry
    std::string interpreter;  // PT_INTERP; empty for a static executable and for the loader itself
    // The loader's event function and its r_debug (_dl_debug_state,
    // _r_debug), from the dynamic or the full symbol table: the loader has
    // them, and so has a static executable that can dlopen.
    std::optional<std::uint64_t> debug_state;
    std::optional<std::uint64_t> r_debug;
};

// nullopt where `path` is not an x86 ELF file that can be read.
std::optional<ElfFacts> read_elf_facts(const std::string& path);

}  // namespace watch
