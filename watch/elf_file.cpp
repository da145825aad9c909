/*
 * Opens an x86 ELF file with libelf in two stages and answers questions about its code, memory
 * layout, dynamic entries and symbols. open does the cheap part: it identifies the file and gets a
 * handle that suffices for the class, type, entry point and build-id. map_image then swaps that
 * handle for one on the whole mapped file and collects the loadable segments, code ranges and
 * interpreter. Lookups by address, section or symbol belong after a successful map_image, since
 * until then the segment list and image are empty and the first handle may show no sections.
 * Addresses are link-time ones, translated to file offsets through the PT_LOAD segments.
 */
#include "watch/elf_file.h"

#include <elf.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace watch {
namespace {

// An offset or size that was checked against the image, which is in memory:
// it fits a size_t (an i386 build's is 32 bits, the ELF fields 64).
std::size_t in_image(std::uint64_t v) { return static_cast<std::size_t>(v); }

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = static_cast<std::uint64_t>(st.st_size);
    // The seconds are widened before the multiplication, which a 32-bit time_t would overflow: 2 s
    // and 5 ns give 2000000005.
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

// Null for a machine without a name here; open then reports its number. EM_X86_64 stands for two
// ABIs, which only the file's class tells apart.
const char* machine_text(unsigned machine, unsigned elf_class) {
    switch (machine) {
    case EM_X86_64: return elf_class == ELFCLASS32 ? "x86-64 code with 32-bit pointers (x32)" : "x86-64";
    case EM_386: return "i386";
    case EM_AARCH64: return "AArch64";
    case EM_ARM: return "ARM";
    case EM_RISCV: return "RISC-V";
    case EM_PPC64: return "PowerPC 64";
    case EM_S390: return "s390";
    case EM_BPF: return "BPF";
    default: return nullptr;
    }
}

// Enough for the ELF header, the program headers and the build-id note of
// an object as linkers lay it out: all in its first page.
constexpr std::size_t kHeadBytes = 4096;

// libelf's reading of the file's first bytes, where they hold the ELF
// header, the program headers and a PT_NOTE segment with the build-id:
// what a cache hit needs, in the one read that fetched them, where libelf
// on the descriptor would make five more calls (a check of the descriptor,
// its size, the header, the section headers and the note). libelf takes a
// memory image as the whole file, so the copy it is given says the file
// has no section headers (they lie past its end), and the build-id is
// found as the loader sees it, from the program headers. Null where any of
// it lies past the first bytes: the file is then read whole by libelf.
Elf* head_image(std::vector<std::uint8_t>& head) {
    // The caller has made sure of EI_NIDENT bytes, so the class byte is there. The full header's
    // size depends on that class and is checked before the header is edited in place.
    const bool wide = head[EI_CLASS] == ELFCLASS64;
    if ((!wide && head[EI_CLASS] != ELFCLASS32) || head.size() < (wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)))
        return nullptr;
    if (wide) {
        auto* h = reinterpret_cast<Elf64_Ehdr*>(head.data());
        h->e_shoff = 0;
        h->e_shnum = 0;
        h->e_shstrndx = SHN_UNDEF;
    } else {
        auto* h = reinterpret_cast<Elf32_Ehdr*>(head.data());
        h->e_shoff = 0;
        h->e_shnum = 0;
        h->e_shstrndx = SHN_UNDEF;
    }
    // elf_memory works on the buffer itself and makes no copy, so head must be neither resized nor
    // freed until elf_end.
    Elf* elf = elf_memory(reinterpret_cast<char*>(head.data()), head.size());
    const void* id = nullptr;
    // The length is 0 where there is no build-id and negative on an error; both give up this
    // handle, and open turns to the descriptor.
    if (elf != nullptr && elf_kind(elf) == ELF_K_ELF && dwelf_elf_gnu_build_id(elf, &id) > 0) return elf;
    if (elf != nullptr) elf_end(elf);
    return nullptr;
}

}  // namespace

// Gives an object, or null with problem and error filled in. Each early return destroys f, whose
// destructor releases whatever had been opened by then.
std::unique_ptr<ElfFile> ElfFile::open(const std::string& path, MapProblem& problem, std::string& error) {
    // libelf requires this call before any other. A function's static is initialised once even
    // when several threads open files together.
    static const bool libelf_ready = elf_version(EV_CURRENT) != EV_NONE;
    problem = MapProblem::None;
    // The reason is passed as finished text, so strerror has read errno before f's destructor
    // closes the descriptor and can change it.
    const auto fail = [&](MapProblem p, std::string why) {
        problem = p;
        error = std::move(why);
        return nullptr;
    };
    if (!libelf_ready) return fail(MapProblem::Unreadable, "libelf does not take this ELF version");

    // Not blocking: a FIFO named in a tree is not waited on.
    std::unique_ptr<ElfFile> f(new ElfFile);
    f->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (f->fd_ < 0) return fail(MapProblem::Unreadable, std::strerror(errno));
    struct stat st {};
    if (fstat(f->fd_, &st) != 0) return fail(MapProblem::Unreadable, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(MapProblem::NotElf, "not a regular file");
    f->identity_ = identity_of(st);

    // The file's first bytes, in one read.
    f->head_.resize(kHeadBytes);
    ssize_t got = 0;
    do got = pread(f->fd_, f->head_.data(), f->head_.size(), 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) return fail(MapProblem::Unreadable, std::strerror(errno));
    // A file shorter than a page gives fewer bytes; cutting the buffer to them lets its size tell
    // how much is really file content.
    f->head_.resize(static_cast<std::size_t>(got));
    if (f->head_.size() < EI_NIDENT || std::memcmp(f->head_.data(), ELFMAG, SELFMAG) != 0)
        return fail(MapProblem::NotElf, "not an ELF file");

    // A file whose map is in the cache needs its headers and build-id only:
    // from the first bytes where they hold them, else read as libelf is
    // asked to, not mapped (mapping and unmapping thousands of files from
    // many threads costs the kernel more than decoding them).
    f->elf_ = head_image(f->head_);
    if (f->elf_ == nullptr) f->elf_ = elf_begin(f->fd_, ELF_C_READ, nullptr);
    GElf_Ehdr header;
    if (f->elf_ == nullptr || elf_kind(f->elf_) != ELF_K_ELF || gelf_getehdr(f->elf_, &header) == nullptr)
        return fail(MapProblem::Unreadable, std::string("not a well-formed ELF file: ") + elf_errmsg(-1));
    const unsigned file_class = header.e_ident[EI_CLASS];
    // Class and machine must agree: an EM_X86_64 object of the 32-bit class is x32 and is refused
    // below.
    const bool x86_64 = file_class == ELFCLASS64 && header.e_machine == EM_X86_64;
    const bool i386 = file_class == ELFCLASS32 && header.e_machine == EM_386;
    if (!x86_64 && !i386) {
        const char* machine = machine_text(header.e_machine, file_class);
        return fail(MapProblem::NotX86Object, machine != nullptr
                                                  ? std::string("an object for ") + machine
                                                  : "an object for machine " + std::to_string(header.e_machine));
    }
    // ET_DYN covers position-independent executables as well as shared objects; map_image tells
    // the two apart.
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN)
        return fail(MapProblem::NotX86Object, header.e_type == ET_REL    ? "a relocatable object (not linked)"
                                              : header.e_type == ET_CORE ? "a core file"
                                                                         : "not an executable or shared object");
    f->class_ = i386 ? ElfClass::Elf32 : ElfClass::Elf64;
    f->type_ = header.e_type;
    f->entry_ = header.e_entry;
    return f;
}

// Does its work once; after a success further calls return at the first line. The steps depend on
// their order: dynamic() below needs image_, and the overlap test needs loads_ complete.
bool ElfFile::map_image(std::string& error) {
    if (!image_.empty()) return true;
    Elf* mapped = elf_begin(fd_, ELF_C_READ_MMAP, nullptr);
    if (mapped == nullptr) {
        error = std::string("cannot map the file: ") + elf_errmsg(-1);
        return false;
    }
    // The old handle goes only once the new one exists, so a failed mapping leaves what open set
    // up in use. head_ is emptied after elf_end because the old handle may point into it.
    elf_end(elf_);
    elf_ = mapped;
    head_ = {};
    std::size_t image_size = 0;
    const char* image = elf_rawfile(elf_, &image_size);
    if (image == nullptr) {
        error = std::string("cannot map the file: ") + elf_errmsg(-1);
        return false;
    }
    // These bytes belong to the libelf handle: the span, and every span cut from it, holds only
    // until the destructor ends that handle.
    image_ = {reinterpret_cast<const std::uint8_t*>(image), image_size};

    bool has_interpreter = false;
    std::size_t count = 0;
    if (elf_getphdrnum(elf_, &count) == 0)
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Phdr p;
            if (gelf_getphdr(elf_, static_cast<int>(i), &p) == nullptr) continue;
            if (p.p_type == PT_INTERP) {
                has_interpreter = true;
                // Written as a subtraction so that a huge offset plus size cannot wrap round: in
                // an image of 1000 bytes a segment at offset 900 may have at most 100.
                if (p.p_offset < image_size && p.p_filesz <= image_size - p.p_offset) {
                    const char* text = image + static_cast<std::size_t>(p.p_offset);
                    // strnlen stops at the segment's end, so a name without a terminating NUL is
                    // not read beyond it.
                    interpreter_.assign(text, strnlen(text, static_cast<std::size_t>(p.p_filesz)));
                }
            }
            // A segment that reaches past the file's end is dropped whole. The lookups by address
            // rely on this: they check against the segment only, not against the image again.
            if (p.p_type == PT_LOAD && p.p_offset <= image_size && p.p_filesz <= image_size - p.p_offset)
                loads_.push_back(p);
        }
    // Two ranges overlap where each begins before the other ends: 0x1000 to 0x1800 and 0x1800 to
    // 0x2000 only touch. With an overlap an address could mean two places in the file, and
    // bytes_from then gives nothing.
    for (std::size_t i = 0; i < loads_.size(); ++i)
        for (std::size_t k = i + 1; k < loads_.size(); ++k)
            loads_overlap_ = loads_overlap_ || (loads_[i].p_vaddr < loads_[k].p_vaddr + loads_[k].p_filesz &&
                                                loads_[k].p_vaddr < loads_[i].p_vaddr + loads_[i].p_filesz);
    // A static position-independent executable is ET_DYN and names no interpreter; this flag is
    // what still marks it as a program.
    bool pie_flag = false;
    for (const GElf_Dyn& d : dynamic())
        if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE) != 0) pie_flag = true;
    program_ = type_ == ET_EXEC || has_interpreter || pie_flag;

    // The executable sections; the executable segments of a file without
    // section headers.
    std::size_t names = 0;
    const bool have_names = elf_getshdrstrndx(elf_, &names) == 0;
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf_, scn)) != nullptr;) {
        GElf_Shdr s;
        if (gelf_getshdr(scn, &s) == nullptr || (s.sh_flags & SHF_EXECINSTR) == 0 || s.sh_type != SHT_PROGBITS ||
            s.sh_size == 0 || s.sh_offset > image_size || s.sh_size > image_size - s.sh_offset)
            continue;
        const char* name = have_names ? elf_strptr(elf_, names, s.sh_name) : nullptr;
        // The prefix takes in .plt.got and .plt.sec as well as .plt itself.
        const bool stubs = name != nullptr && std::strncmp(name, ".plt", 4) == 0;
        code_.push_back({s.sh_addr, image_.subspan(in_image(s.sh_offset), in_image(s.sh_size)), stubs});
    }
    // Without section names nothing can be marked as stubs, and a segment may hold more than
    // instructions, so this serves only where there are no section headers.
    std::size_t section_count = 0;
    if (elf_getshdrnum(elf_, &section_count) != 0 || section_count == 0)
        for (const GElf_Phdr& p : loads_)
            if ((p.p_flags & PF_X) != 0 && p.p_filesz > 0)
                code_.push_back({p.p_vaddr, image_.subspan(in_image(p.p_offset), in_image(p.p_filesz)), false});
    // The section table need not be in address order.
    std::sort(code_.begin(), code_.end(), [](const CodeRange& a, const CodeRange& b) { return a.address < b.address; });
    return true;
}

// The handle is ended before the descriptor it may read from is closed, and before head_, a
// member, is destroyed. Either may be unset when open fails early.
ElfFile::~ElfFile() {
    if (elf_ != nullptr) elf_end(elf_);
    if (fd_ >= 0) close(fd_);
}

// Asks the open descriptor, not the path, and compares with the identity open recorded; an fstat
// that fails counts as changed.
bool ElfFile::unchanged() const {
    struct stat st {};
    return fstat(fd_, &st) == 0 && identity_of(st) == identity_;
}

std::string ElfFile::build_id() const {
    const void* bytes = nullptr;
    const ssize_t n = dwelf_elf_gnu_build_id(elf_, &bytes);
    std::string hex;
    static constexpr char kDigits[] = "0123456789abcdef";
    // n is 0 without a build-id and negative on an error; the loop then does not run and the
    // result is empty.
    for (ssize_t i = 0; i < n; ++i) {
        const unsigned b = static_cast<const unsigned char*>(bytes)[i];
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

std::uint64_t ElfFile::code_bytes() const {
    std::uint64_t n = 0;
    for (const CodeRange& c : code_) n += c.bytes.size();
    return n;
}

// The end address is outside a range. The pointer is into code_ and lasts as long as this object;
// null means the address lies in no code range.
const CodeRange* ElfFile::code_at(std::uint64_t address) const {
    for (const CodeRange& c : code_)
        if (address >= c.address && address < c.end()) return &c;
    return nullptr;
}

// The whole range must lie in one segment's file bytes: with a segment at 0x1000 of 0x200 bytes,
// 0x10 bytes at 0x11F0 are found and 0x11 are not. Memory beyond p_filesz, such as .bss, has no
// bytes here. A size of 0 gives an empty span too, the same as a failure.
std::span<const std::uint8_t> ElfFile::bytes_at(std::uint64_t address, std::uint64_t size) const {
    for (const GElf_Phdr& p : loads_)
        if (address >= p.p_vaddr && address - p.p_vaddr <= p.p_filesz && size <= p.p_filesz - (address - p.p_vaddr))
            return image_.subspan(in_image(p.p_offset + (address - p.p_vaddr)), in_image(size));
    return {};
}

// Everything from the address to the end of its segment's file bytes; the strict comparison means
// a span that is found has at least one byte.
std::span<const std::uint8_t> ElfFile::bytes_from(std::uint64_t address) const {
    if (loads_overlap_) return {};
    for (const GElf_Phdr& p : loads_)
        if (address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz)
            return image_.subspan(in_image(p.p_offset + (address - p.p_vaddr)),
                                  in_image(p.p_filesz - (address - p.p_vaddr)));
    return {};
}

bool ElfFile::read(std::uint64_t address, void* into, std::size_t size, bool read_only) const {
    for (const GElf_Phdr& p : loads_) {
        if (address < p.p_vaddr || address - p.p_vaddr > p.p_filesz || size > p.p_filesz - (address - p.p_vaddr))
            continue;
        // With read_only set, a writable segment is refused because a process may have changed
        // those bytes since loading, and the file would not show it.
        if (read_only && (p.p_flags & PF_W) != 0) return false;
        std::memcpy(into, image_.data() + p.p_offset + (address - p.p_vaddr), size);
        return true;
    }
    return false;
}

// A word is 4 bytes in an i386 object and 8 in an x86-64 one; the shorter is zero-extended, so
// 0xFFFFFFFF stays 4294967295.
std::optional<std::uint64_t> ElfFile::read_word(std::uint64_t address) const {
    if (code32()) {
        std::uint32_t w = 0;
        return read(address, &w, sizeof w) ? std::optional<std::uint64_t>(w) : std::nullopt;
    }
    std::uint64_t w = 0;
    return read(address, &w, sizeof w) ? std::optional<std::uint64_t>(w) : std::nullopt;
}

// Found through the program headers, as the loader does, so it works on a file stripped of its
// section headers. The result is empty for a file without a dynamic segment.
std::vector<GElf_Dyn> ElfFile::dynamic() const {
    std::vector<GElf_Dyn> entries;
    std::size_t count = 0;
    if (elf_getphdrnum(elf_, &count) != 0) return entries;
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Phdr p;
        if (gelf_getphdr(elf_, static_cast<int>(i), &p) == nullptr || p.p_type != PT_DYNAMIC) continue;
        if (p.p_offset > image_.size() || p.p_filesz > image_.size() - p.p_offset) return entries;
        Elf_Data* data = elf_getdata_rawchunk(elf_, static_cast<int64_t>(p.p_offset), in_image(p.p_filesz), ELF_T_DYN);
        if (data == nullptr) return entries;
        // An entry takes 16 bytes in the 64-bit class and 8 in the 32-bit one, so a segment of 496
        // bytes has room for 31 or 62.
        const std::size_t n = in_image(p.p_filesz) / gelf_fsize(elf_, ELF_T_DYN, 1, EV_CURRENT);
        for (std::size_t k = 0; k < n; ++k) {
            GElf_Dyn d;
            // DT_NULL ends the table; linkers often leave spare entries after it.
            if (gelf_getdyn(data, static_cast<int>(k), &d) == nullptr || d.d_tag == DT_NULL) break;
            entries.push_back(d);
        }
        break;
    }
    return entries;
}

std::vector<GElf_Shdr> ElfFile::sections(std::uint32_t type) const {
    std::vector<GElf_Shdr> found;
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf_, scn)) != nullptr;) {
        GElf_Shdr s;
        if (gelf_getshdr(scn, &s) != nullptr && s.sh_type == type) found.push_back(s);
    }
    return found;
}

std::optional<GElf_Shdr> ElfFile::section(const char* name) const {
    std::size_t names = 0;
    if (elf_getshdrstrndx(elf_, &names) != 0) return std::nullopt;
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf_, scn)) != nullptr;) {
        GElf_Shdr s;
        if (gelf_getshdr(scn, &s) == nullptr) continue;
        const char* n = elf_strptr(elf_, names, s.sh_name);
        if (n != nullptr && std::strcmp(n, name) == 0) return s;
    }
    return std::nullopt;
}

// Reads the first section of this type whose data libelf can give. With names false the names stay
// empty, which spares a string for each symbol.
std::vector<Symbol> ElfFile::symbols_of(std::uint32_t type, bool names, bool undefined_only) const {
    std::vector<Symbol> found;
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf_, scn)) != nullptr;) {
        GElf_Shdr s;
        if (gelf_getshdr(scn, &s) == nullptr || s.sh_type != type || s.sh_entsize == 0) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (data == nullptr) continue;
        const std::size_t n = static_cast<std::size_t>(s.sh_size / s.sh_entsize);  // its data is in memory
        // Entry 0 of a symbol table is reserved and names nothing.
        for (std::size_t i = 1; i < n; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) break;
            const unsigned kind = GELF_ST_TYPE(sym.st_info);
            const unsigned binding = GELF_ST_BIND(sym.st_info);
            const unsigned visibility = GELF_ST_VISIBILITY(sym.st_other);
            if (undefined_only && sym.st_shndx != SHN_UNDEF) continue;
            Symbol out;
            if (names)
                if (const char* name = elf_strptr(elf_, s.sh_link, sym.st_name)) out.name = name;
            out.address = sym.st_value;
            out.size = sym.st_size;
            // For an STT_GNU_IFUNC symbol the address is that of the resolver, which is code like
            // any function.
            out.function = kind == STT_FUNC || kind == STT_GNU_IFUNC;
            out.defined = sym.st_shndx != SHN_UNDEF;
            // What other objects can bind to: local symbols, and those of hidden or internal
            // visibility, are left out.
            out.exported = type == SHT_DYNSYM && out.defined &&
                           (binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE) &&
                           (visibility == STV_DEFAULT || visibility == STV_PROTECTED);
            found.push_back(std::move(out));
        }
        break;
    }
    return found;
}

// The full table also lists local functions; a stripped file has none, and the dynamic table is
// then the best there is.
std::vector<Symbol> ElfFile::symbols(bool names) const {
    std::vector<Symbol> s = symbols_of(SHT_SYMTAB, names);
    return s.empty() ? symbols_of(SHT_DYNSYM, names) : s;
}

std::vector<Symbol> ElfFile::dynamic_symbols() const { return symbols_of(SHT_DYNSYM, true); }

std::vector<std::string> ElfFile::imports() const {
    std::vector<std::string> names;
    // The vector is a temporary that the loop keeps alive to its end, so the names can be moved
    // out of it. Undefined data symbols are listed along with functions.
    for (Symbol& s : symbols_of(SHT_DYNSYM, true, true)) names.push_back(std::move(s.name));
    return names;
}

}  // namespace watch
