// ofast: built with -Ofast, so that its own start-up code turns FTZ and DAZ
// on before main; main says what MXCSR's control bits are.
#include <cstdint>
#include <cstdio>

int main() {
    std::uint32_t mxcsr = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    (void)std::printf("mxcsr %04X\n", static_cast<unsigned>(mxcsr & ~0x3FU));
    return 0;
}
