// Built with -Ofast: the compiler links its fast-math start-up code into
// the executable, whose own init function sets FTZ and DAZ before main.
#include <cstdio>

int main() {
    unsigned m = 0;
    asm volatile("stmxcsr %0" : "=m"(m));
    std::printf("main %04X\n", m & ~0x3FU);
    return 0;
}
