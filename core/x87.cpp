#include "core/x87.h"

#include "core/float_format.h"

// The blocks that run fninit empty the whole register stack. They declare all
// eight registers clobbered, so that GCC holds none of the caller's values on
// the stack across them even where it inlines them (link-time optimisation
// could), and they are kept out of line besides.
#define CORE_X87_WHOLE_STACK "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)"

namespace core::x87 {

[[gnu::noinline]] bool is_387_or_later() {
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
        : [zero] "m"(zero)
        : "cc", CORE_X87_WHOLE_STACK);
    return kConditionC3.in(status) == 0;
}

[[gnu::noinline]] void reset_and_load(std::uint16_t setting) {
    // fninit clears every flag first: loading a control word that unmasks a
    // flag still set would make the next waiting instruction fault.
    asm volatile("fninit\n\tfldcw %[cw]" : : [cw] "m"(setting) : "memory", CORE_X87_WHOLE_STACK);
}

void overflow_a_store() {
    const float largest_power = normal_power_of_two<float>(FormatOf<float>::value.largest_power_exponent());
    float destination = 0;
    asm volatile("flds %[big]\n\tfmuls %[two]\n\tfstps %[dest]\n\tfwait"
                 : [dest] "=m"(destination)
                 : [big] "m"(largest_power), [two] "m"(kTwo)
                 : "st");
}

void with_exceptions_masked(void (*work)(void* context), void* context) {
    const std::uint16_t setting = control_word();
    load_control_word(static_cast<std::uint16_t>(setting | kAllExceptionMasks));
    // The compiler may move float arithmetic that works in registers across an
    // asm statement, memory clobber or not; it cannot move it out of a function
    // it cannot see. Hiding the pointer's value makes `work` such a function
    // here, whatever is inlined: its float operations run between the two
    // control-word loads, and it passes its results through memory.
    asm volatile("" : "+r"(work) : : "memory");
    work(context);
    // Flags raised while masked would fault under the program's setting.
    clear_flags();
    load_control_word(setting);
}

}  // namespace core::x87

#undef CORE_X87_WHOLE_STACK
