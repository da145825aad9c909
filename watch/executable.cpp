/*
 * Resolves a command name to a file and reads from that file what decides whether a library can be
 * preloaded into it. find_command does the search and hands back a path; inspect opens such a path
 * and fills an Executable from its mode bits and first bytes. not_watched_reason later turns that
 * record into one sentence for the report, testing the causes in a fixed order.
 */
#include "watch/executable.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace watch {
namespace {

// The program header table of an ELF file of one class: whether it holds
// an interpreter.
template <class Header, class ProgramHeader> bool has_interpreter(int fd) {
    Header h{};
    // A short read returns false, so inspect marks a truncated ELF file as static.
    if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
    for (unsigned i = 0; i < h.e_phnum; ++i) {
        ProgramHeader p{};
        // The file's own entry size is the stride: with e_phoff 64 and e_phentsize 56, entry 2 is
        // read at 176.
        const auto at = static_cast<off_t>(h.e_phoff + i * static_cast<unsigned long>(h.e_phentsize));
        if (pread(fd, &p, sizeof p, at) != static_cast<ssize_t>(sizeof p)) return false;
        if (p.p_type == PT_INTERP) return true;
    }
    return false;
}

}  // namespace

std::string find_command(const std::string& name, int& error) {
    // Stays ENOENT until check meets a directory or a file without execute permission; EACCES then
    // outlasts later misses. It is set even on success, so callers must test the returned path.
    error = ENOENT;
    auto check = [&error](const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode) && access(path.c_str(), X_OK) == 0) return true;
        error = EACCES;
        return false;
    };
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return check(name) ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/bin:/usr/bin";
    // The <= lets an empty last element count: "/bin:" has size 5, and the second round starts at
    // 5 and tries ".".
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end == start ? "." : dirs.substr(start, end - start);
        std::string candidate = dir;
        candidate += '/';
        candidate += name;
        if (check(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

Executable inspect(const std::string& path) {
    Executable e;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that can be executed but not read ends here, with every field at its default.
    if (fd < 0) return e;
    struct stat st {};
    if (fstat(fd, &st) == 0) e.set_id = (st.st_mode & (S_ISUID | S_ISGID)) != 0;
    unsigned char ident[EI_NIDENT] = {};
    const ssize_t n = pread(fd, ident, sizeof ident, 0);
    if (n >= 2 && ident[0] == '#' && ident[1] == '!') {
        char line[256] = {};
        const ssize_t got = pread(fd, line, sizeof line - 1, 2);
        std::string text(line, got > 0 ? static_cast<std::size_t>(got) : 0);
        const std::size_t begin = text.find_first_not_of(" \t");
        const std::size_t end = text.find_first_of(" \t\n", begin);
        // For " /bin/sh -e", begin is 1 and end is 8, which gives "/bin/sh". Without a delimiter
        // end is npos, and substr takes the rest.
        if (begin != std::string::npos) e.script_interpreter = text.substr(begin, end - begin);
    } else if (n == EI_NIDENT && std::memcmp(ident, ELFMAG, SELFMAG) == 0) {
        e.elf = true;
        if (ident[EI_CLASS] == ELFCLASS64) {
            Elf64_Ehdr h{};
            if (pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) && h.e_machine == EM_X86_64)
                e.elf_class = "x86_64";
            e.static_program = !has_interpreter<Elf64_Ehdr, Elf64_Phdr>(fd);
        } else if (ident[EI_CLASS] == ELFCLASS32) {
            Elf32_Ehdr h{};
            if (pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) && h.e_machine == EM_386)
                e.elf_class = "i386";
            e.static_program = !has_interpreter<Elf32_Ehdr, Elf32_Phdr>(fd);
        }
    }
    close(fd);
    return e;
}

std::string not_watched_reason(const Executable& e, bool have_class) {
    if (e.elf && e.static_program)
        return "a static executable: no loader runs in it, and so nothing preloads limwatch's library";
    if (e.set_id) return "set-user-ID or set-group-ID: the loader ignores LD_PRELOAD in it";
    // Has to come before the next test, whose sentence would otherwise name an empty class.
    if (e.elf && e.elf_class.empty()) return "an executable of a class that limwatch has no library for";
    if (e.elf && !have_class)
        return "an " + e.elf_class + " program, and this build of limwatch has no " + e.elf_class +
               " library to preload";
    return "its preloaded library sent no report (the program may have replaced its environment or ended before "
           "its start-up objects had run)";
}

}  // namespace watch
