// Where the function that holds an address begins: the point to decode from
// to know where its instructions begin.
//
// A compiler describes every function it makes in the call frame
// information: an address that an entry covers (call_frame_entries.h) is in
// that function. Code without an entry is rarer: the start-up files'
// (crtstuff's), hand-written code, and the parts of a function that its
// author left out on purpose (the C library's clone and clone3 end their
// entry at the system call, so that an unwinder stops in the child). So an
// address that no entry covers is in a function symbol that covers it,
// else it follows the code before it: decoding starts at the nearest start
// known before it (an entry's, a symbol's, its section's) and goes on past
// the end of what is known to be code. Tables kept among the code (OpenSSL
// keeps some in .text) also have no entry; their bytes are soon not an
// instruction, and decoding stops there: what follows is not taken for code.
// In an object with no entry at all, all of its code is taken for code.
#pragma once

#include <cstdint>
#include <vector>

#include "watch/call_frame_entries.h"
#include "watch/elf_file.h"

namespace watch {

struct FunctionRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // From start up to here the bytes are known to be code; past it they
    // may be data, and a byte that begins no instruction ends the code.
    std::uint64_t known_code_end = 0;
    std::uint64_t entry = 0;  // its call frame entry's address; 0 where it has none
    bool contains(std::uint64_t a) const { return a >= start && a < end; }
};

// Made once for a file; find() may be called from several threads.
class FunctionBounds {
public:
    explicit FunctionBounds(const ElfFile& file);

    // The range holds `address` and lies within its code range; empty where
    // `address` is in none of the file's code.
    FunctionRange find(std::uint64_t address) const;
    // Addresses in the range where an instruction begins, its start first,
    // ascending: the rows of its call frame entry.
    std::vector<std::uint64_t> boundaries(const FunctionRange& range) const;
    // Where call frame entries begin, ascending.
    const std::vector<std::uint64_t>& entry_starts() const { return entry_starts_; }

private:
    struct Start {
        std::uint64_t address = 0;
        std::uint64_t size = 0;
    };

    const ElfFile& file_;
    CallFrameEntries entries_;
    std::vector<std::uint64_t> entry_starts_;
    std::vector<Start> symbols_;  // function symbols, by address
};

}  // namespace watch
