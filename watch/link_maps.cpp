#include "watch/link_maps.h"

#include <cstring>

namespace watch {
namespace {

constexpr int kMaxEntries = 65536;
constexpr int kMaxNamespaces = 256;
constexpr std::size_t kMaxName = 4096;

// Field offsets of r_debug (r_debug_extended) and link_map in one class;
// a link_map begins with l_addr, l_name, l_ld and l_next, read together.
struct Layout {
    std::size_t pointer;
    std::size_t r_map, r_state, r_next;
    std::size_t l_next;
};
constexpr Layout kLayout64{8, 8, 24, 40, 24};
constexpr Layout kLayout32{4, 4, 12, 20, 12};

const Layout& layout_of(ElfClass elf_class) { return elf_class == ElfClass::Elf64 ? kLayout64 : kLayout32; }

bool read_pointer(const ReadMemory& memory, const Layout& layout, std::uint64_t address, std::uint64_t& value) {
    if (layout.pointer == 8) return memory(address, &value, 8);
    std::uint32_t narrow = 0;
    if (!memory(address, &narrow, 4)) return false;
    value = narrow;
    return true;
}

bool read_int(const ReadMemory& memory, std::uint64_t address, int& value) { return memory(address, &value, 4); }

// The first four pointers of a link_map: l_addr, l_name, l_ld, l_next.
bool read_fields(const ReadMemory& memory, const Layout& layout, std::uint64_t address, std::uint64_t (&fields)[4]) {
    if (layout.pointer == 8) return memory(address, fields, sizeof fields);
    std::uint32_t narrow[4] = {};
    if (!memory(address, narrow, sizeof narrow)) return false;
    for (int i = 0; i < 4; ++i) fields[i] = narrow[i];
    return true;
}

// A C string, read in pieces: its end may lie just before unmapped memory.
bool read_string(const ReadMemory& memory, std::uint64_t address, std::string& text) {
    text.clear();
    char piece[256];
    while (text.size() < kMaxName) {
        std::size_t got = sizeof piece;
        while (got > 0 && !memory(address, piece, got)) got /= 2;
        if (got == 0) return false;
        for (std::size_t i = 0; i < got; ++i) {
            if (piece[i] == '\0') return true;
            text += piece[i];
        }
        address += got;
    }
    return false;
}

// What a walk needs of one r_debug: r_version, r_map, r_state and, from
// version 2 on, r_next; in one read of its first fields where they can be
// read together (r_next lies past the end of a version 1 r_debug, and may
// lie past the end of what is mapped), else one by one.
struct DebugHeader {
    int version = 0;
    std::uint64_t map = 0;
    int state = 0;
    std::uint64_t next = 0;
};

std::optional<DebugHeader> read_header(const ReadMemory& memory, const Layout& layout, std::uint64_t address) {
    DebugHeader h;
    std::uint8_t bytes[48] = {};
    const std::size_t size = layout.r_next + layout.pointer;
    const auto pointer_at = [&](std::size_t at) {
        std::uint64_t v = 0;
        std::memcpy(&v, bytes + at, layout.pointer);  // little-endian, the class's width
        return v;
    };
    if (memory(address, bytes, size)) {
        std::memcpy(&h.version, bytes, 4);
        std::memcpy(&h.state, bytes + layout.r_state, 4);
        h.map = pointer_at(layout.r_map);
        if (h.version >= 2) h.next = pointer_at(layout.r_next);
        return h;
    }
    if (!read_int(memory, address, h.version) || !read_pointer(memory, layout, address + layout.r_map, h.map) ||
        !read_int(memory, address + layout.r_state, h.state))
        return std::nullopt;
    if (h.version >= 2 && !read_pointer(memory, layout, address + layout.r_next, h.next)) h.next = 0;
    return h;
}

}  // namespace

std::string read_c_string(const ReadMemory& memory, std::uint64_t address) {
    std::string text;
    return read_string(memory, address, text) ? text : std::string();
}

std::optional<LoaderState> read_loader_state(const ReadMemory& memory, ElfClass elf_class, std::uint64_t r_debug) {
    int state = 0;
    if (!read_int(memory, r_debug + layout_of(elf_class).r_state, state)) return std::nullopt;
    return static_cast<LoaderState>(state);
}

std::optional<LoaderView> read_loader_view(const ReadMemory& memory, ElfClass elf_class, std::uint64_t r_debug,
                                           const LoaderView* previous) {
    const Layout& layout = layout_of(elf_class);
    LoaderView view;
    int entries = 0;
    std::uint64_t debug = r_debug;
    for (long name_space = 0; debug != 0 && name_space < kMaxNamespaces; ++name_space) {
        const std::optional<DebugHeader> header = read_header(memory, layout, debug);
        if (!header) return std::nullopt;
        if (name_space == 0) view.state = static_cast<LoaderState>(header->state);
        std::uint64_t entry = header->map;
        // Where the list has only grown since `previous`, what it held then
        // is taken as it was and the walk goes on from its last entry.
        if (previous != nullptr && entry != 0) {
            std::vector<LinkMapEntry> known;
            for (const LinkMapEntry& e : previous->entries)
                if (e.name_space == name_space) known.push_back(e);
            if (!known.empty() && known.front().address == entry) {
                entries += static_cast<int>(known.size());
                for (LinkMapEntry& e : known) e.read_now = false;
                view.entries.insert(view.entries.end(), known.begin(), known.end());
                if (!read_pointer(memory, layout, known.back().address + layout.l_next, entry)) return std::nullopt;
            }
        }
        for (; entry != 0 && entries < kMaxEntries; ++entries) {
            LinkMapEntry e;
            e.address = entry;
            e.name_space = name_space;
            // l_addr, l_name, l_ld and l_next in one read.
            std::uint64_t fields[4] = {};
            if (!read_fields(memory, layout, entry, fields)) return std::nullopt;
            e.bias = fields[0];
            if (fields[1] != 0 && !read_string(memory, fields[1], e.name)) return std::nullopt;
            entry = fields[3];
            view.entries.push_back(std::move(e));
        }
        if (header->version < 2) break;
        debug = header->next;
    }
    return view;
}

KnownObjects::Change KnownObjects::update(const std::vector<LinkMapEntry>& now) {
    Change change;
    std::set<Key> present;
    for (const LinkMapEntry& e : now) {
        present.insert(key_of(e));
        if (!known_.contains(key_of(e))) change.added.push_back(e);
    }
    for (const LinkMapEntry& e : entries_)
        if (!present.contains(key_of(e))) change.removed.push_back(e);
    known_ = std::move(present);
    entries_ = now;
    return change;
}

KnownObjects::Change KnownObjects::grow(const std::vector<LinkMapEntry>& now) {
    Change change;
    for (const LinkMapEntry& e : now)
        if (e.read_now && known_.insert(key_of(e)).second) {
            change.added.push_back(e);
            entries_.push_back(e);
        }
    return change;
}

}  // namespace watch
