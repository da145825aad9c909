#include "core/code_location.h"

#include <link.h>

namespace core {
namespace {

int take_first(dl_phdr_info* info, std::size_t /*size*/, void* data) {
    *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
    return 1;  // the first entry is the executable itself
}

}  // namespace

std::uintptr_t program_relative(std::uintptr_t address) {
    std::uintptr_t base = 0;
    dl_iterate_phdr(take_first, &base);
    return address - base;
}

}  // namespace core
