// Addresses of this program's code, made independent of where it was loaded.
#pragma once

#include <cstdint>

namespace core {

// Offset of `address` from the load address of the executable (the first
// entry dl_iterate_phdr gives; 0 for a non-position-independent one), as
// addr2line takes it.
std::uintptr_t program_relative(std::uintptr_t address);

}  // namespace core
