// Its constructor dlopens the library named by TRACE_SECOND (a second
// changer loaded from inside a load), then sets the rounding to upward.
#include <dlfcn.h>
#include <cstdlib>

namespace {
void* second_handle = nullptr;  // loaded for the rest of the run

[[gnu::constructor]] void open_second() {
    if (const char* second = std::getenv("TRACE_SECOND")) second_handle = dlopen(second, RTLD_NOW);
    unsigned m = 0;
    asm volatile("stmxcsr %0" : "=m"(m));
    m = (m & ~0x6000U) | 0x4000U;
    asm volatile("ldmxcsr %0" : : "m"(m));
}
}  // namespace
