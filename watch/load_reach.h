// Which of an object's functions its init functions reach when the loader
// runs them: from each init function, every function reached by direct
// calls and jumps within the object, and through its own linkage stubs and
// global offset table slots to functions it defines itself (a call to an
// exported function of its own goes through its PLT). A call through a
// pointer the code computes is not followed.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "watch/elf_file.h"
#include "watch/function_bounds.h"

namespace watch {

struct Reached {
    std::uint64_t init_function = 0;  // the init function it is reached from
    std::uint64_t caller = 0;         // the function that calls it; 0 for an init function
    // The lowest address of it that a call or jump goes to: what runs is
    // its code from there on (a call into the middle of what the bounds
    // take for one function, crtstuff's frame_dummy among them, runs
    // nothing before it).
    std::uint64_t entry = 0;
};

// By function start (function_bounds.h). The search ends once every
// function in `wanted` is reached at or before its address there (the
// functions that hold writers, and their last writer): what else is reached
// is not needed.
std::map<std::uint64_t, Reached> reached_at_load(const ElfFile& file, const FunctionBounds& bounds,
                                                 const std::vector<std::uint64_t>& init_functions,
                                                 const std::map<std::uint64_t, std::uint64_t>& wanted);

}  // namespace watch
