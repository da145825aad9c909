// libinner.so: its constructor sets MXCSR's rounding downward.
#include <cstdint>

__attribute__((constructor)) static void inner_init() {
    std::uint32_t mxcsr = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    mxcsr = (mxcsr & ~0x6000U) | 0x2000U;
    asm volatile("ldmxcsr %0" : : "m"(mxcsr));
}
