#include "watch/call_chain.h"

#include <cstdio>

namespace watch {

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string function_text(const Frame& frame) {
    if (!frame.function.empty()) return frame.function;
    if (frame.function_start == 0) return "an unknown function in " + base_name(frame.object);
    char offset[24];
    (void)std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(frame.function_start));
    return "a function at " + base_name(frame.object) + offset;
}

}  // namespace watch
