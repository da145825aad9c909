// How many objects the loader has ever loaded into this process: a dlopen or
// dlmopen that added any moves the count (dlpi_adds, the same in every entry).
#pragma once

#include <link.h>

namespace watch {

inline unsigned long long objects_ever_loaded() {
    unsigned long long adds = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
            *static_cast<unsigned long long*>(data) = info->dlpi_adds;
            return 1;
        },
        &adds);
    return adds;
}

}  // namespace watch
