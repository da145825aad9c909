// Sets FTZ, then leaks a block: LeakSanitizer's check at exit reports it
// and ends the program with status 1.
#include <cstdio>
#include <cstdlib>

void* volatile kept = nullptr;

int main() {
    unsigned m = 0;
    asm volatile("stmxcsr %0" : "=m"(m));
    m |= 0x8000U;
    asm volatile("ldmxcsr %0" : : "m"(m));
    kept = std::malloc(77);
    kept = nullptr;
    std::puts("leaked");
    return 0;
}
