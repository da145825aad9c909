#include "core/x87.h"

namespace core::x87 {

bool is_387_or_later() {
    static const float zero = 0.0F;
    std::uint16_t status = 0;
    // 1/0 gives +inf (zero divide is masked after fninit); compare it with its
    // negation. C3 (bit 14) set means "equal": projective infinity, pre-387.
    asm volatile(
        "fninit\n\t"
        "fld1\n\t"
        "fdivs %[zero]\n\t"
        "fld %%st(0)\n\t"
        "fchs\n\t"
        "fcompp\n\t"
        "fnstsw %[status]\n\t"
        "fninit"
        : [status] "=am"(status)
        : [zero] "m"(zero));
    return (status & 0x4000) == 0;
}

void reset_and_load(std::uint16_t setting) {
    // fninit clears every flag first: loading a control word that unmasks a
    // flag still set would make the next waiting instruction fault.
    asm volatile("fninit\n\tfldcw %[cw]" : : [cw] "m"(setting) : "memory");
}

void load_control_word(std::uint16_t setting) { asm volatile("fldcw %[cw]" : : [cw] "m"(setting) : "memory"); }

std::uint16_t control_word() {
    std::uint16_t cw = 0;
    asm volatile("fnstcw %[cw]" : [cw] "=m"(cw) : : "memory");
    return cw;
}

std::uint16_t status_word() {
    std::uint16_t sw = 0;
    asm volatile("fnstsw %[sw]" : [sw] "=am"(sw) : : "memory");
    return sw;
}

void clear_flags() { asm volatile("fnclex" : : : "memory"); }

}  // namespace core::x87
