#include "watch/elf_facts.h"

#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>
#include <cstring>

namespace watch {
namespace {

void find_symbols(Elf* elf, ElfFacts& facts) {
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr) continue;
        if (header.sh_type != SHT_DYNSYM && header.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        if (data == nullptr || header.sh_entsize == 0) continue;
        const auto count = static_cast<std::size_t>(header.sh_size / header.sh_entsize);
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Sym symbol;
            if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr || symbol.st_shndx == SHN_UNDEF) continue;
            const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
            if (name == nullptr) continue;
            if (std::strcmp(name, "_dl_debug_state") == 0) facts.debug_state = symbol.st_value;
            if (std::strcmp(name, "_r_debug") == 0) facts.r_debug = symbol.st_value;
        }
        if (facts.debug_state && facts.r_debug) return;
    }
}

}  // namespace

std::optional<ElfFacts> read_elf_facts(const std::string& path) {
    if (elf_version(EV_CURRENT) == EV_NONE) return std::nullopt;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<ElfFacts> result;
    if (Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr); elf != nullptr) {
        GElf_Ehdr header;
        if (elf_kind(elf) == ELF_K_ELF && gelf_getehdr(elf, &header) != nullptr &&
            (header.e_machine == EM_X86_64 || header.e_machine == EM_386)) {
            ElfFacts facts;
            facts.elf_class = gelf_getclass(elf) == ELFCLASS64 ? ElfClass::Elf64 : ElfClass::Elf32;
            facts.entry = header.e_entry;
            std::size_t count = 0;
            if (elf_getphdrnum(elf, &count) == 0) {
                for (std::size_t i = 0; i < count; ++i) {
                    GElf_Phdr segment;
                    if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr || segment.p_type != PT_INTERP)
                        continue;
                    std::size_t size = 0;
                    const char* raw = elf_rawfile(elf, &size);
                    if (raw == nullptr || segment.p_offset >= size || segment.p_filesz > size - segment.p_offset)
                        continue;
                    const char* text = raw + static_cast<std::size_t>(segment.p_offset);
                    facts.interpreter.assign(text, strnlen(text, static_cast<std::size_t>(segment.p_filesz)));
                }
            }
            // Only the object that holds the loader has them: the loader, a
            // static executable, or the loader run as the command itself.
            if (facts.interpreter.empty()) find_symbols(elf, facts);
            result = facts;
        }
        elf_end(elf);
    }
    close(fd);
    return result;
}

}  // namespace watch
