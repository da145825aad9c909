// Calls libqd's fpu_fix_start, which sets the x87 precision to 53 bits, and
// says the control word before and after.
#include <qd/fpu.h>
#include <cstdio>

namespace {
unsigned short control_word() {
    unsigned short cw = 0;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
}  // namespace

int main() {
    std::printf("before %04X\n", control_word());
    unsigned int old_cw = 0;
    fpu_fix_start(&old_cw);
    std::printf("after %04X\n", control_word());
    return 0;
}
