// A program whose start-up objects (DT_NEEDED) are the libraries it was
// linked with; it only writes one line, the state main finds.
#include <cstdint>
#include <cstdio>

int main() {
    std::uint16_t control = 0;
    std::uint32_t mxcsr = 0;
    asm volatile("fnstcw %0" : "=m"(control));
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    std::printf("state %04X %04X\n", control, mxcsr & ~0x3FU);
    return 0;
}
