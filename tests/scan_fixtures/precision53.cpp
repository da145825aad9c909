// libscan_precision53.so: its constructor sets the x87 precision control to
// 53 bits (double), as some libraries once did at load.
#include <cstdint>

__attribute__((constructor)) static void set_double_precision() {
    std::uint16_t control = 0;
    asm volatile("fnstcw %0" : "=m"(control));
    control = static_cast<std::uint16_t>((control & ~0x0300U) | 0x0200U);
    asm volatile("fldcw %0" : : "m"(control));
}

extern "C" int scan_precision53_marker() { return 53; }
