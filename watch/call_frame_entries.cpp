#include "watch/call_frame_entries.h"

#include <elf.h>

#include <algorithm>
#include <string>

namespace watch {
namespace {

constexpr std::uint8_t kOmit = 0xFF;

// Little-endian values in the file at link-time addresses, read with the
// file's bounds checked: a value that is not all in the file reads as none.
class Cursor {
public:
    Cursor(const ElfFile& file, std::uint64_t address) : file_(file), at_(address) {}

    std::uint64_t address() const { return at_; }
    void skip(std::uint64_t n) { at_ += n; }

    template <class T> std::optional<T> fixed() {
        const std::span<const std::uint8_t> b = file_.bytes_at(at_, sizeof(T));
        if (b.empty()) return std::nullopt;
        std::uint64_t raw = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) raw |= std::uint64_t{b[i]} << (8 * i);
        at_ += sizeof(T);
        return static_cast<T>(raw);
    }
    std::optional<std::uint64_t> uleb128() {
        std::uint64_t v = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            const std::optional<std::uint8_t> b = fixed<std::uint8_t>();
            if (!b) return std::nullopt;
            v |= std::uint64_t{*b & 0x7FU} << shift;
            if ((*b & 0x80U) == 0) return v;
        }
        return std::nullopt;
    }
    // A pointer in one of the DWARF encodings that linkers write in these
    // tables: a fixed-size value, absolute, relative to where it is
    // (pcrel) or to `base` (datarel, in .eh_frame_hdr). With `absolute`,
    // the value alone, as an entry's size is.
    std::optional<std::uint64_t> pointer(std::uint8_t encoding, std::uint64_t base, bool absolute = false) {
        const std::uint64_t here = at_;
        std::optional<std::int64_t> v;
        switch (encoding & 0x0FU) {
        case 0x00: v = file_.code32() ? widen(fixed<std::uint32_t>()) : widen(fixed<std::int64_t>()); break;
        case 0x02: v = widen(fixed<std::uint16_t>()); break;
        case 0x03: v = widen(fixed<std::uint32_t>()); break;
        case 0x04: v = widen(fixed<std::int64_t>()); break;
        case 0x0A: v = widen(fixed<std::int16_t>()); break;
        case 0x0B: v = widen(fixed<std::int32_t>()); break;
        case 0x0C: v = widen(fixed<std::int64_t>()); break;
        default: return std::nullopt;
        }
        if (!v) return std::nullopt;
        const auto value = static_cast<std::uint64_t>(*v);
        if (absolute) return value;
        std::uint64_t result = 0;
        switch (encoding & 0x70U) {
        case 0x00: result = value; break;
        case 0x10: result = here + value; break;  // pcrel
        case 0x30: result = base + value; break;  // datarel
        default: return std::nullopt;
        }
        return file_.code32() ? result & 0xFFFFFFFFU : result;
    }

private:
    template <class T> static std::optional<std::int64_t> widen(std::optional<T> v) {
        return v ? std::optional<std::int64_t>(static_cast<std::int64_t>(*v)) : std::nullopt;
    }

    const ElfFile& file_;
    std::uint64_t at_;
};

// A record of .eh_frame: its length (4 bytes, or 0xFFFFFFFF and 8), then
// its CIE id or CIE pointer (0 in a CIE).
struct Record {
    std::uint64_t body = 0;  // the address after the length
    std::uint64_t end = 0;
    std::uint32_t id = 0;
};

std::optional<Record> record_at(const ElfFile& file, std::uint64_t address) {
    Cursor c(file, address);
    const std::optional<std::uint32_t> length32 = c.fixed<std::uint32_t>();
    if (!length32 || *length32 == 0) return std::nullopt;  // 0: the terminator
    std::uint64_t length = *length32;
    if (*length32 == 0xFFFFFFFFU) {
        const std::optional<std::uint64_t> length64 = c.fixed<std::uint64_t>();
        if (!length64) return std::nullopt;
        length = *length64;
    }
    Record r;
    r.body = c.address();
    r.end = r.body + length;
    const std::optional<std::uint32_t> id = c.fixed<std::uint32_t>();
    if (!id || length < 4) return std::nullopt;
    r.id = *id;
    return r;
}

// The encoding of a CIE's entries' pointers: its augmentation's 'R'.
std::optional<std::uint8_t> fde_encoding(const ElfFile& file, std::uint64_t cie) {
    const std::optional<Record> r = record_at(file, cie);
    if (!r || r->id != 0) return std::nullopt;
    Cursor c(file, r->body + 4);
    const std::optional<std::uint8_t> version = c.fixed<std::uint8_t>();
    if (!version) return std::nullopt;
    std::string augmentation;
    for (;;) {
        const std::optional<std::uint8_t> ch = c.fixed<std::uint8_t>();
        if (!ch) return std::nullopt;
        if (*ch == 0) break;
        augmentation += static_cast<char>(*ch);
    }
    if (augmentation.empty() || augmentation[0] != 'z') return std::uint8_t{0};  // absptr
    // Code and data alignment, then the return address register (a byte in
    // version 1, else LEB128), then the augmentation data's length.
    if (!c.uleb128() || !c.uleb128()) return std::nullopt;
    if (*version == 1 ? !c.fixed<std::uint8_t>() : !c.uleb128()) return std::nullopt;
    if (!c.uleb128()) return std::nullopt;
    for (std::size_t i = 1; i < augmentation.size(); ++i) {
        switch (augmentation[i]) {
        case 'R': return c.fixed<std::uint8_t>();
        case 'L': c.skip(1); break;
        case 'P': {
            const std::optional<std::uint8_t> e = c.fixed<std::uint8_t>();
            if (!e || !c.pointer(*e, 0, true)) return std::nullopt;
            break;
        }
        case 'S':
        case 'B': break;
        default: return std::nullopt;
        }
    }
    return std::uint8_t{0};
}

// The pc_begin of an entry record, with its CIE's encoding.
std::optional<std::uint64_t> entry_start(const ElfFile& file, const Record& r, std::uint8_t& encoding) {
    const std::optional<std::uint8_t> e = fde_encoding(file, r.body - r.id);
    if (!e || *e == kOmit) return std::nullopt;
    encoding = *e;
    Cursor c(file, r.body + 4);
    return c.pointer(encoding, 0);
}

}  // namespace

CallFrameEntries::CallFrameEntries(const ElfFile& file) : file_(file) {
    std::size_t count = 0;
    if (elf_getphdrnum(file.elf(), &count) == 0)
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Phdr p;
            if (gelf_getphdr(file.elf(), static_cast<int>(i), &p) != nullptr && p.p_type == PT_GNU_EH_FRAME) {
                read_table(p.p_vaddr, p.p_filesz);
                break;
            }
        }
    if (entries_.empty())
        if (const std::optional<GElf_Shdr> s = file.section(".eh_frame"); s && s->sh_type == SHT_PROGBITS)
            read_section(s->sh_addr, s->sh_size);
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
}

// .eh_frame_hdr: version 1, the encodings of the frame pointer, the count
// and the table, then the pairs (start, entry).
void CallFrameEntries::read_table(std::uint64_t address, std::uint64_t size) {
    Cursor c(file_, address);
    const std::optional<std::uint8_t> version = c.fixed<std::uint8_t>(), frame = c.fixed<std::uint8_t>(),
                                      count = c.fixed<std::uint8_t>(), table = c.fixed<std::uint8_t>();
    if (!table || *version != 1 || *table == kOmit || !c.pointer(*frame, address)) return;
    const std::optional<std::uint64_t> n = c.pointer(*count, address);
    if (!n || *n > size) return;
    entries_.reserve(*n);
    for (std::uint64_t i = 0; i < *n; ++i) {
        const std::optional<std::uint64_t> start = c.pointer(*table, address);
        const std::optional<std::uint64_t> fde = c.pointer(*table, address);
        if (!start || !fde) break;
        entries_.push_back({*start, *fde});
    }
}

// Without the table (an object linked without it), the records one by one.
void CallFrameEntries::read_section(std::uint64_t address, std::uint64_t size) {
    for (std::uint64_t at = address; at < address + size;) {
        const std::optional<Record> r = record_at(file_, at);
        if (!r || r->end <= at) break;
        std::uint8_t encoding = 0;
        if (r->id != 0)
            if (const std::optional<std::uint64_t> start = entry_start(file_, *r, encoding))
                entries_.push_back({*start, at});
        at = r->end;
    }
}

std::optional<CoveredRange> CallFrameEntries::range_of(const Entry& e) const {
    const std::optional<Record> r = record_at(file_, e.fde);
    if (!r || r->id == 0) return std::nullopt;
    std::uint8_t encoding = 0;
    const std::optional<std::uint64_t> start = entry_start(file_, *r, encoding);
    if (!start) return std::nullopt;
    Cursor c(file_, r->body + 4);
    if (!c.pointer(encoding, 0)) return std::nullopt;
    const std::optional<std::uint64_t> size = c.pointer(encoding, 0, true);
    if (!size) return std::nullopt;
    return CoveredRange{*start, *start + *size};
}

std::optional<CoveredRange> CallFrameEntries::last_before(std::uint64_t address) const {
    auto after = std::upper_bound(entries_.begin(), entries_.end(), address,
                                  [](std::uint64_t a, const Entry& e) { return a < e.start; });
    if (after == entries_.begin()) return std::nullopt;
    return range_of(*std::prev(after));
}

std::optional<CoveredRange> CallFrameEntries::covering(std::uint64_t address) const {
    const std::optional<CoveredRange> r = last_before(address);
    if (r && address >= r->start && address < r->end) return r;
    return std::nullopt;
}

std::vector<std::uint64_t> CallFrameEntries::starts() const {
    std::vector<std::uint64_t> s;
    s.reserve(entries_.size());
    for (const Entry& e : entries_) s.push_back(e.start);
    return s;
}

}  // namespace watch
