// The rule of each writer's canonical frame address (CFA), from the
// object's call frame information: a fact of the file, found once with the
// writers and kept with them in the cache, so that telling one invocation's
// frame from another's at run time costs one register read and no unwinder.
#pragma once

#include <elfutils/libdw.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "watch/code_map.h"
#include "watch/elf_file.h"

namespace watch {

// A CFA that is a DWARF register's value plus an offset.
struct CfaRule {
    int reg = 0;
    std::int64_t offset = 0;
};

// The rule libdw's dwarf_frame_cfa gives as `count` operations, where it is
// a register plus an offset.
std::optional<CfaRule> register_and_offset(const Dwarf_Op* ops, std::size_t count);

// Sets each writer's cfa_register and cfa_offset where .eh_frame's rule at
// its address is a register plus an offset; leaves the others at none.
// Read with elfutils' libdw, which interprets the entry's CIE and its
// instructions up to the address (remember and restore state included).
void add_frame_rules(const ElfFile& file, std::vector<Writer>& writers);

}  // namespace watch
