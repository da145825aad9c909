// libscan_fast.so and scan_fast_program: built with -Ofast, whose start-up
// file sets FTZ and DAZ when the object loads. Where the compiler links no
// such file, the build defines FAST_BY_CONSTRUCTOR and this constructor does
// the same.
#include <cstdint>

extern "C" int scan_fast_add(int a, int b) { return a + b; }

#ifdef FAST_BY_CONSTRUCTOR
__attribute__((constructor)) static void set_flush_to_zero() {
    std::uint32_t mxcsr = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    mxcsr |= 0x8040U;
    asm volatile("ldmxcsr %0" : : "m"(mxcsr));
}
#endif

#ifdef FAST_PROGRAM
int main() { return scan_fast_add(0, 0); }
#endif
