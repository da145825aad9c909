/*
 * Names a frame by its symbol, else by its function's start or its own address, written after the
 * object's base name.
 */
#include "watch/call_chain.h"

#include <cstdio>

namespace watch {

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // A path that ends in a slash gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string function_text(const Frame& frame) {
    if (!frame.function.empty()) return frame.function;
    // Room for the longest offset: "+0x", 16 hex digits and the terminator take 20 bytes.
    char offset[24];
    const std::uint64_t at = frame.function_start != 0 ? frame.function_start : frame.address;
    (void)std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(at));
    return (frame.function_start != 0 ? "a function at " : "") + base_name(frame.object) + offset;
}

}  // namespace watch
