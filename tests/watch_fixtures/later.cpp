// liblater.so: loads cleanly; set_flush_to_zero, called later, turns FTZ
// and DAZ on.
#include <cstdint>

extern "C" void set_flush_to_zero() {
    std::uint32_t mxcsr = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    mxcsr |= 0x8040U;
    asm volatile("ldmxcsr %0" : : "m"(mxcsr));
}
