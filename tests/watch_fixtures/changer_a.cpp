// libchanger_a.so: its constructor sets the x87 precision to 24 bits.
#include <cstdint>

__attribute__((constructor)) static void changer_a_init() {
    const std::uint16_t control = 0x007F;
    asm volatile("fldcw %0" : : "m"(control));
}
