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
        // From the rest of the segment met last, where the value lies in
        // it: these tables are read a few bytes at a time.
        const auto in_window = [&] {
            return at_ >= window_at_ && at_ - window_at_ <= window_.size() &&
                   window_.size() - (at_ - window_at_) >= sizeof(T);
        };
        if (!in_window()) {
            window_ = file_.bytes_from(at_);
            window_at_ = at_;
        }
        const std::span<const std::uint8_t> b =
            in_window() ? window_.subspan(static_cast<std::size_t>(at_ - window_at_), sizeof(T))
                        : file_.bytes_at(at_, sizeof(T));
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
    std::span<const std::uint8_t> window_;  // the file's bytes from window_at_ on
    std::uint64_t window_at_ = 0;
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

// What an entry's CIE says of it: the encoding of its pointers
// (augmentation 'R'), whether it has augmentation data ('z'), and the code
// alignment factor its advances are multiplied by.
struct Cie {
    std::uint8_t encoding = 0;  // absptr where there is no 'R'
    bool augmented = false;
    std::uint64_t code_alignment = 1;
};

std::optional<Cie> cie_at(const ElfFile& file, std::uint64_t address) {
    const std::optional<Record> r = record_at(file, address);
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
    Cie cie;
    // The code and data alignment factors, then the return address register
    // (a byte in version 1, else LEB128).
    const std::optional<std::uint64_t> code_alignment = c.uleb128();
    if (!code_alignment || !c.uleb128()) return std::nullopt;
    if (*version == 1 ? !c.fixed<std::uint8_t>() : !c.uleb128()) return std::nullopt;
    cie.code_alignment = *code_alignment;
    if (augmentation.empty() || augmentation[0] != 'z') return cie;
    cie.augmented = true;
    if (!c.uleb128()) return std::nullopt;
    for (std::size_t i = 1; i < augmentation.size(); ++i) {
        switch (augmentation[i]) {
        case 'R': {
            const std::optional<std::uint8_t> e = c.fixed<std::uint8_t>();
            if (!e) return std::nullopt;
            cie.encoding = *e;
            return cie;
        }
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
    return cie;
}

// The pc_begin of an entry record, with its CIE.
std::optional<std::uint64_t> entry_start(const ElfFile& file, const Record& r, Cie& cie) {
    const std::optional<Cie> found = cie_at(file, r.body - r.id);
    if (!found || found->encoding == kOmit) return std::nullopt;
    cie = *found;
    Cursor c(file, r.body + 4);
    return c.pointer(cie.encoding, 0);
}

// The row locations of the instructions from `c` up to `end`, a
// function's that starts at `start`, ascending. An opcode this does not
// know ends the reading: the locations found so far hold.
void read_rows(Cursor& c, std::uint64_t end, const Cie& cie, std::uint64_t start, std::vector<std::uint64_t>& rows) {
    std::uint64_t location = start;
    const auto skip_block = [&c] {
        const std::optional<std::uint64_t> n = c.uleb128();
        if (n) c.skip(*n);
        return n.has_value();
    };
    while (c.address() < end) {
        const std::optional<std::uint8_t> op = c.fixed<std::uint8_t>();
        if (!op) return;
        std::optional<std::uint64_t> advance;
        bool ok = true;
        switch (*op & 0xC0U) {
        case 0x40: advance = std::uint64_t{*op & 0x3FU}; break;  // advance_loc
        case 0x80: ok = c.uleb128().has_value(); break;          // offset
        case 0xC0: break;                                        // restore
        default:
            switch (*op) {
            case 0x00:
            case 0x0A:
            case 0x0B: break;  // nop, remember_state, restore_state
            case 0x01: {       // set_loc
                const std::optional<std::uint64_t> to = c.pointer(cie.encoding, 0);
                if (!to || *to < location) return;
                location = *to;
                rows.push_back(location);
                continue;
            }
            case 0x02:
                advance = c.fixed<std::uint8_t>();
                ok = advance.has_value();
                break;
            case 0x03:
                advance = c.fixed<std::uint16_t>();
                ok = advance.has_value();
                break;
            case 0x04:
                advance = c.fixed<std::uint32_t>();
                ok = advance.has_value();
                break;
            case 0x06:
            case 0x07:
            case 0x08:
            case 0x0D:
            case 0x0E:
            case 0x13:
            case 0x2E:
                ok = c.uleb128().has_value();  // one LEB128 (def_cfa_offset_sf's is signed: skipped alike)
                break;
            case 0x05:
            case 0x09:
            case 0x0C:
            case 0x11:
            case 0x12:
            case 0x14:
            case 0x15:
            case 0x2F:
                ok = c.uleb128().has_value() && c.uleb128().has_value();  // two
                break;
            case 0x0F: ok = skip_block(); break;  // def_cfa_expression
            case 0x10:
            case 0x16: ok = c.uleb128().has_value() && skip_block(); break;  // (val_)expression
            default: return;
            }
        }
        if (!ok) return;
        if (advance && *advance != 0) {
            location += *advance * cie.code_alignment;
            rows.push_back(location);
        }
    }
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
    // .eh_frame_hdr's table is sorted already, each start once: a sort
    // would leave it as it is, as it leaves no other order of distinct
    // starts than this one. Entries of one start are kept as std::sort
    // leaves them.
    const auto by_start = [](const Entry& a, const Entry& b) { return a.start < b.start; };
    const auto out_of_order = [](const Entry& a, const Entry& b) { return a.start >= b.start; };
    if (std::adjacent_find(entries_.begin(), entries_.end(), out_of_order) != entries_.end())
        std::sort(entries_.begin(), entries_.end(), by_start);
}

// .eh_frame_hdr: version 1, the encodings of the frame pointer, the count
// and the table, then the pairs (start, entry).
void CallFrameEntries::read_table(std::uint64_t address, std::uint64_t size) {
    Cursor c(file_, address);
    const std::optional<std::uint8_t> version = c.fixed<std::uint8_t>();
    const std::optional<std::uint8_t> frame = c.fixed<std::uint8_t>();
    const std::optional<std::uint8_t> count = c.fixed<std::uint8_t>();
    const std::optional<std::uint8_t> table = c.fixed<std::uint8_t>();
    if (!table || *version != 1 || *table == kOmit || !c.pointer(*frame, address)) return;
    const std::optional<std::uint64_t> n = c.pointer(*count, address);
    if (!n || *n > size) return;
    entries_.reserve(static_cast<std::size_t>(*n));  // no more than the table's bytes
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
        Cie cie;
        if (r->id != 0)
            if (const std::optional<std::uint64_t> start = entry_start(file_, *r, cie))
                entries_.push_back({*start, at});
        at = r->end;
    }
}

std::optional<CoveredRange> CallFrameEntries::range_of(const Entry& e) const {
    const std::optional<Record> r = record_at(file_, e.fde);
    if (!r || r->id == 0) return std::nullopt;
    Cie cie;
    const std::optional<std::uint64_t> start = entry_start(file_, *r, cie);
    if (!start) return std::nullopt;
    Cursor c(file_, r->body + 4);
    if (!c.pointer(cie.encoding, 0)) return std::nullopt;
    const std::optional<std::uint64_t> size = c.pointer(cie.encoding, 0, true);
    if (!size) return std::nullopt;
    return CoveredRange{*start, *start + *size, e.fde};
}

std::vector<std::uint64_t> CallFrameEntries::rows(const CoveredRange& range) const {
    std::vector<std::uint64_t> rows{range.start};
    const std::optional<Record> r = record_at(file_, range.entry);
    Cie cie;
    if (!r || r->id == 0 || !entry_start(file_, *r, cie)) return rows;
    Cursor c(file_, r->body + 4);
    if (!c.pointer(cie.encoding, 0) || !c.pointer(cie.encoding, 0, true)) return rows;
    if (cie.augmented) {
        const std::optional<std::uint64_t> data = c.uleb128();
        if (!data) return rows;
        c.skip(*data);
    }
    read_rows(c, r->end, cie, range.start, rows);
    // Only the rows within what the entry covers, in order.
    std::erase_if(rows, [&](std::uint64_t a) { return a < range.start || a >= range.end; });
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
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
