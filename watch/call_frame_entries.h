// The functions an object's call frame information describes: for every
// entry (FDE) of .eh_frame, the code it covers. A compiler writes one for
// every function it makes, and an unwinder finds it through .eh_frame_hdr's
// sorted table, as this does.
//
// Only the head of each entry is read: its length, its CIE's pointer
// encoding, the start and the size of what it covers; and, to find where
// in the function an instruction begins, the locations of its rows (each
// DW_CFA_advance_loc and set_loc moves to the instruction after one that
// changed the frame: an instruction begins there). elfutils' libdw reads
// these entries too, but only as a lookup that interprets the whole entry,
// allocates the frame state and keeps a cache in its descriptor; measured
// on this machine's libraries that was a fifth of the decoder's time, and
// the cache cannot be shared by threads. The heads are a plain format; they
// are read here, checked against the file's bounds, once for each lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "watch/elf_file.h"

namespace watch {

struct CoveredRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t entry = 0;  // the entry's own address
};

class CallFrameEntries {
public:
    explicit CallFrameEntries(const ElfFile& file);

    // The range of the entry that covers `address`.
    std::optional<CoveredRange> covering(std::uint64_t address) const;
    // The start of every entry, ascending.
    std::vector<std::uint64_t> starts() const;
    // The range of the last entry that starts at or before `address`.
    std::optional<CoveredRange> last_before(std::uint64_t address) const;
    // The locations of an entry's rows, its start first, ascending: an
    // instruction begins at each.
    std::vector<std::uint64_t> rows(const CoveredRange& range) const;

private:
    struct Entry {
        std::uint64_t start;
        std::uint64_t fde;  // the entry's own address
    };
    std::optional<CoveredRange> range_of(const Entry& e) const;
    void read_table(std::uint64_t address, std::uint64_t size);
    void read_section(std::uint64_t address, std::uint64_t size);

    const ElfFile& file_;
    std::vector<Entry> entries_;  // by start
};

}  // namespace watch
