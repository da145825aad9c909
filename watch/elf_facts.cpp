#include "watch/elf_facts.h"

#include "watch/elf_file.h"

namespace watch {

std::optional<ElfFacts> read_elf_facts(const std::string& path) {
    MapProblem problem = MapProblem::None;
    std::string error;
    const std::unique_ptr<ElfFile> file = ElfFile::open(path, problem, error);
    if (file == nullptr || !file->map_image(error)) return std::nullopt;
    ElfFacts facts;
    facts.elf_class = file->elf_class();
    facts.entry = file->entry();
    facts.interpreter = file->interpreter();
    // Only the object that holds the loader has them: the loader, a static
    // executable, or the loader run as the command itself.
    if (!facts.interpreter.empty()) return facts;
    for (const std::vector<Symbol>& table : {file->dynamic_symbols(), file->symbols()}) {
        for (const Symbol& s : table) {
            if (!s.defined) continue;
            if (s.name == "_dl_debug_state") facts.debug_state = s.address;
            if (s.name == "_r_debug") facts.r_debug = s.address;
        }
        if (facts.debug_state && facts.r_debug) break;
    }
    return facts;
}

}  // namespace watch
