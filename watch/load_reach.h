// Which of an object's writers its init functions reach when the loader
// runs them: from each init function the code is followed as it runs, by
// fall-through, direct jumps and branches, and direct calls within the
// object, and through its own linkage stubs and global offset table slots
// to functions it defines itself (a call to an exported function of its own
// goes through its PLT). A call through a pointer the code computes is not
// followed; a jump through a table is, as far as all of its function from
// where the jump's way began.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "watch/elf_file.h"
#include "watch/function_bounds.h"

namespace watch {

struct Reached {
    std::uint64_t function = 0;  // the start of the function it is in (function_bounds.h)
    // The functions from the init function's down to this one's caller, by
    // start: empty where it is in an init function's own.
    std::vector<std::uint64_t> callers;
    std::uint64_t init_function = 0;  // as the loader calls it
};

// Of `writers` (addresses), those reached, by address. The search ends once
// all are found.
std::map<std::uint64_t, Reached> writers_reached_at_load(const ElfFile& file, const FunctionBounds& bounds,
                                                         const std::vector<std::uint64_t>& init_functions,
                                                         const std::set<std::uint64_t>& writers);

}  // namespace watch
