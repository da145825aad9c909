// libscan_exported_ftz.so: an exported function that turns on
// flush-to-zero when a program calls it, and nothing at load.
#include <cstdint>

extern "C" void scan_flush_to_zero_on() {
    std::uint32_t mxcsr = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    mxcsr |= 0x8000U;
    asm volatile("ldmxcsr %0" : : "m"(mxcsr));
}
