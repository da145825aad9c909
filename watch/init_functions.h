// The init functions of an object, in the order the loader runs them:
// DT_PREINIT_ARRAY (a program's only), DT_INIT, DT_INIT_ARRAY. An array's
// entries are what its relocations make of them: the addend of an ELF64
// RELA R_X86_64_RELATIVE, the word in place for an ELF32 REL R_386_RELATIVE
// and for DT_RELR, the word as it is in a fixed-address program, the
// symbol's value for an absolute relocation against a symbol the object
// defines. A static program without a dynamic section has its arrays found
// by their sections (SHT_PREINIT_ARRAY, SHT_INIT_ARRAY) and its .init.
#pragma once

#include <cstdint>
#include <vector>

#include "watch/elf_file.h"

namespace watch {

std::vector<std::uint64_t> init_functions(const ElfFile& file);

}  // namespace watch
