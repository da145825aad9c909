// libdsp.so: ftz_on and ftz_off, which turn FTZ and DAZ on and off for the
// caller; and with_ftz, which turns them on for its own work and puts them
// back before it returns.
#include <cstdint>

namespace {

std::uint32_t mxcsr() {
    std::uint32_t value = 0;
    asm volatile("stmxcsr %0" : "=m"(value));
    return value;
}

}  // namespace

extern "C" __attribute__((noinline)) void ftz_on() {
    const std::uint32_t on = mxcsr() | 0x8040U;
    asm volatile("ldmxcsr %0" : : "m"(on));
}

extern "C" __attribute__((noinline)) void ftz_off() {
    const std::uint32_t off = mxcsr() & ~0x8040U;
    asm volatile("ldmxcsr %0" : : "m"(off));
}

extern "C" __attribute__((noinline)) void with_ftz() {
    const std::uint32_t saved = mxcsr();
    const std::uint32_t on = saved | 0x8040U;
    asm volatile("ldmxcsr %0" : : "m"(on));
    asm volatile("" ::: "memory");  // the work
    asm volatile("ldmxcsr %0" : : "m"(saved));
}
