// The loader's own account of what a process has mapped: r_debug and the
// link maps it heads, read from the process's memory in the process's own
// layout (a 32-bit process's pointers are 4 bytes), and what changed since
// the last look. Pure but for the memory reader, so that a table of fake
// memories tests it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "watch/code_map.h"

namespace watch {

using ReadMemory = std::function<bool(std::uint64_t address, void* into, std::size_t size)>;

// A C string in the process's memory, up to 4096 bytes; "" where it
// cannot be read.
std::string read_c_string(const ReadMemory& memory, std::uint64_t address);

// r_debug's r_state.
enum class LoaderState : int { Consistent = 0, Adding = 1, Deleting = 2 };

struct LinkMapEntry {
    std::uint64_t address = 0;  // of the struct link_map
    std::uint64_t bias = 0;     // l_addr
    std::string name;           // l_name
    long name_space = 0;        // the position of its r_debug in the r_next chain
    bool read_now = true;       // read by this walk, not taken from the one before
};

struct LoaderView {
    LoaderState state = LoaderState::Consistent;
    std::vector<LinkMapEntry> entries;  // every namespace's, each in link-map order
};

// r_debug at `r_debug` and, where it is r_version 2 or later, those its
// r_next chain adds (one a namespace); nullopt where memory cannot be read.
// Each walk is bounded, so that a list damaged by the program ends. With
// `previous`, the view of the last walk, for a loader that has only added
// objects since (no RT_DELETE came between): each namespace's list that
// still begins where it began is read on from its last known entry only,
// so that a program's hundredth dlopen costs what its first did.
std::optional<LoaderView> read_loader_view(const ReadMemory& memory, ElfClass elf_class, std::uint64_t r_debug,
                                           const LoaderView* previous = nullptr);

// Only r_state, for the stops that need nothing more.
std::optional<LoaderState> read_loader_state(const ReadMemory& memory, ElfClass elf_class, std::uint64_t r_debug);

// The link maps a process has: what a new view adds and what it no longer
// holds. An entry is known by its address, bias and name together: the
// loader may give a freed entry's memory to the next object it loads.
class KnownObjects {
public:
    struct Change {
        std::vector<LinkMapEntry> added;  // in link-map order
        std::vector<LinkMapEntry> removed;
    };
    Change update(const std::vector<LinkMapEntry>& now);
    // The same for a view read on from the last one, with no RT_DELETE
    // between: only the entries read now can be new, and none has gone.
    Change grow(const std::vector<LinkMapEntry>& now);

private:
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::string>;
    static Key key_of(const LinkMapEntry& e) { return {e.address, e.bias, e.name}; }
    std::set<Key> known_;
    std::vector<LinkMapEntry> entries_;
};

}  // namespace watch
