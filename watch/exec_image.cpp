/*
 * Reads the wanted values out of a raw auxiliary vector, then sets them against the entry point
 * and interpreter from the file's headers to say where the executable and its loader are mapped.
 */
#include "watch/exec_image.h"

#include <elf.h>
#include <cstring>

namespace watch {

std::optional<AuxValues> parse_auxv(std::string_view bytes, ElfClass elf_class) {
    const std::size_t word = elf_class == ElfClass::Elf64 ? 8 : 4;
    AuxValues aux;
    bool have_entry = false;
    // Stops before a trailing partial pair, so a truncated vector is never read past its end.
    for (std::size_t at = 0; at + 2 * word <= bytes.size(); at += 2 * word) {
        std::uint64_t type = 0;
        std::uint64_t value = 0;
        std::memcpy(&type, bytes.data() + at, word);  // little-endian: the low bytes first
        std::memcpy(&value, bytes.data() + at + word, word);
        if (type == AT_NULL) break;
        if (type == AT_BASE) aux.base = value;
        if (type == AT_SYSINFO_EHDR) aux.vdso = value;
        if (type == AT_ENTRY) {
            aux.entry = value;
            have_entry = true;
        }
    }
    if (!have_entry) return std::nullopt;
    return aux;
}

std::optional<std::vector<ExecObject>> exec_objects(const std::string& executable, const ElfFacts& facts,
                                                    const AuxValues& aux) {
    std::vector<ExecObject> objects;
    // The bias is the run-time entry less the link-time one: 0x555555555040 less 0x1040 gives
    // 0x555555554000; a fixed-address program gives 0.
    objects.push_back({executable, aux.entry - facts.entry, facts.interpreter.empty()});
    if (!facts.interpreter.empty()) {
        if (aux.base == 0) return std::nullopt;
        objects.push_back({facts.interpreter, aux.base, true});
    }
    return objects;
}

}  // namespace watch
