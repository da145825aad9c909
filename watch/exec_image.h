// What a process holds right after an exec, before any of the new image
// runs: the executable and the loader, where the kernel mapped them. From
// the auxiliary vector (/proc/PID/auxv) and the two files' headers. Pure, so
// that a table of vectors and files tests it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watch/code_map.h"
#include "watch/elf_facts.h"

namespace watch {

struct AuxValues {
    std::uint64_t base = 0;   // AT_BASE: the loader's load address; 0 without one
    std::uint64_t entry = 0;  // AT_ENTRY: the executable's entry point
    std::uint64_t vdso = 0;   // AT_SYSINFO_EHDR: the vDSO's load address; 0 without one
};

// The vector as the kernel wrote it for a process of `elf_class` (pairs of
// 8 or 4 bytes); nullopt where it holds no AT_ENTRY.
std::optional<AuxValues> parse_auxv(std::string_view bytes, ElfClass elf_class);

struct ExecObject {
    std::string path;
    std::uint64_t bias = 0;
    bool holds_loader = false;  // the loader's event function and r_debug are in it
};

// The executable first, then its loader where it has one. A static
// executable, and the loader run as the command, hold the loader's
// interface themselves, where it is there at all. nullopt where the vector
// contradicts the files (a loader named but not mapped).
std::optional<std::vector<ExecObject>> exec_objects(const std::string& executable, const ElfFacts& facts,
                                                    const AuxValues& aux);

}  // namespace watch
