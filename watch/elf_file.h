// An ELF file opened for reading what its code can do: its class, its code
// (the executable sections), the bytes of its loaded segments by link-time
// address, its build-id, dynamic section and symbols. Read with elfutils'
// libelf from a mapping of the file; nothing is loaded or run.
#pragma once

#include <gelf.h>
#include <libelf.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "watch/code_map.h"

namespace watch {

// What tells one version of a file from another.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A run of code at a link-time address.
struct CodeRange {
    std::uint64_t address = 0;
    std::span<const std::uint8_t> bytes;
    // A procedure linkage table (.plt, .plt.sec, .plt.got): one stub after
    // another, each a jump through a slot the loader fills.
    bool linkage_stubs = false;
    std::uint64_t end() const { return address + bytes.size(); }
};

struct Symbol {
    std::string name;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    bool function = false;  // STT_FUNC or STT_GNU_IFUNC
    bool defined = false;
    bool exported = false;  // defined, global or weak, and visible to other objects
};

class ElfFile {
public:
    // Null where the file is not an x86-64 or i386 executable or shared
    // object, with the problem and its text. Its headers and build-id are
    // read; its code, its segments and its tables only once map_image().
    static std::unique_ptr<ElfFile> open(const std::string& path, MapProblem& problem, std::string& error);
    // The whole file mapped, for what follows; false with the error where
    // it cannot be.
    bool map_image(std::string& error);
    ~ElfFile();
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    ElfClass elf_class() const { return class_; }
    bool code32() const { return class_ == ElfClass::Elf32; }
    // A program rather than only a library: a fixed-address executable, or
    // a position-independent one (an interpreter, or DF_1_PIE).
    bool is_program() const { return program_; }
    const FileIdentity& identity() const { return identity_; }
    std::uint64_t entry() const { return entry_; }  // e_entry
    // The loader it names (PT_INTERP), once map_image(); empty for a static
    // executable, a library and the loader itself.
    const std::string& interpreter() const { return interpreter_; }
    // Whether the file is still what it was when opened.
    bool unchanged() const;
    std::string build_id() const;
    const std::vector<CodeRange>& code() const { return code_; }
    std::uint64_t code_bytes() const;
    // The code range that holds `address`, if any.
    const CodeRange* code_at(std::uint64_t address) const;

    // The file's bytes at a link-time address, from a loaded segment's part
    // in the file; `read_only`: only from a segment the program cannot write.
    bool read(std::uint64_t address, void* into, std::size_t size, bool read_only = false) const;
    // The file's bytes at a link-time address, in place; empty where they
    // are not all in the file.
    std::span<const std::uint8_t> bytes_at(std::uint64_t address, std::uint64_t size) const;
    // The file's bytes from a link-time address to the end of the loaded
    // segment's part in the file that holds it, for a reader of many small
    // values: a value within them is what bytes_at() gives, as no other
    // segment can hold it. Empty where the address is in no segment's part,
    // or where the segments overlap (which one holds a value then depends on
    // its size).
    std::span<const std::uint8_t> bytes_from(std::uint64_t address) const;
    // A word of the class's size (4 or 8 bytes) at a link-time address.
    std::optional<std::uint64_t> read_word(std::uint64_t address) const;

    // The entries of the dynamic section; empty where there is none (a
    // static executable).
    std::vector<GElf_Dyn> dynamic() const;
    // The sections of one type (SHT_INIT_ARRAY, SHT_SYMTAB, ...).
    std::vector<GElf_Shdr> sections(std::uint32_t type) const;
    // The section of that name.
    std::optional<GElf_Shdr> section(const char* name) const;
    // The symbols of .symtab where it is there, else of .dynsym; without
    // `names`, their names are left empty (a large object has tens of
    // thousands, and finding a function's start needs none).
    std::vector<Symbol> symbols(bool names = true) const;
    // The symbols of .dynsym only: what the object exports and imports.
    std::vector<Symbol> dynamic_symbols() const;
    // The names of the symbols of .dynsym it takes from other objects (a
    // large object defines tens of thousands, whose names are not read).
    std::vector<std::string> imports() const;

    Elf* elf() const { return elf_; }

private:
    ElfFile() = default;
    // With `undefined_only`, the symbols defined elsewhere alone.
    std::vector<Symbol> symbols_of(std::uint32_t type, bool names, bool undefined_only = false) const;

    int fd_ = -1;
    std::vector<std::uint8_t> head_;  // the file's first bytes, which elf_ may read until map_image()
    Elf* elf_ = nullptr;
    ElfClass class_ = ElfClass::Elf64;
    unsigned type_ = 0;  // ET_EXEC or ET_DYN
    std::uint64_t entry_ = 0;
    std::string interpreter_;
    bool program_ = false;
    FileIdentity identity_;
    std::span<const std::uint8_t> image_;
    std::vector<CodeRange> code_;
    std::vector<GElf_Phdr> loads_;
    bool loads_overlap_ = false;
};

}  // namespace watch
