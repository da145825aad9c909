// libscan_save_restore.so: a function that rounds down by switching the x87
// rounding for one instruction and putting the control word back, as
// libm's helpers do: it leaves no change.
#include <cstdint>

extern "C" long double scan_round_down(long double x) {
    std::uint16_t saved = 0;
    asm volatile("fnstcw %0" : "=m"(saved));
    const std::uint16_t down = static_cast<std::uint16_t>((saved & ~0x0C00U) | 0x0400U);
    asm volatile("fldcw %1\n\tfrndint\n\tfldcw %2" : "+t"(x) : "m"(down), "m"(saved));
    return x;
}
