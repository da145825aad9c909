// Direct access to the x87 unit: reset, control and status words, and the
// class of the unit. Everything here is a few instructions of inline assembly;
// the words' accessors are inline, for code that links nothing else (the
// library limwatch preloads).
#pragma once

#include <cstdint>

#include "core/control_fields.h"

namespace core::x87 {

// True on a 387 or later unit: after a reset only these compare +inf and -inf
// as different (the older units start with projective infinity).
bool is_387_or_later();

// Reset the unit (all flags and the register stack cleared) and load `setting`.
void reset_and_load(std::uint16_t setting);

inline void load_control_word(std::uint16_t setting) { asm volatile("fldcw %[cw]" : : [cw] "m"(setting) : "memory"); }

inline std::uint16_t control_word() {
    std::uint16_t cw = 0;
    asm volatile("fnstcw %[cw]" : [cw] "=m"(cw) : : "memory");
    return cw;
}

inline std::uint16_t status_word() {
    std::uint16_t sw = 0;
    asm volatile("fnstsw %[sw]" : [sw] "=am"(sw) : : "memory");
    return sw;
}

inline void clear_flags() { asm volatile("fnclex" : : : "memory"); }

inline constexpr auto kAllExceptionMasks = static_cast<std::uint16_t>(kMasks.mask());

// The control word reads back with reserved bit 6 set; compare without it.
inline constexpr auto kReservedBit6 = static_cast<std::uint16_t>(kReservedBit.mask());

// The control word a reset (fninit) loads, and every process starts with:
// all exceptions masked, 64-bit precision, round to nearest.
inline constexpr auto kResetControlWord = static_cast<std::uint16_t>(
    kAllExceptionMasks | kReservedBit6 | kPrecisionControl.holding("64 bits") | kRoundingControl.holding("nearest"));

// The factor of every halving and doubling, as an m32 operand.
inline constexpr float kTwo = 2.0F;

// Store twice single's largest power of two into a float and wait: under a
// setting with overflow unmasked, the unit faults here. Leaves the overflow flag raised when it does not.
void overflow_a_store();

// Run work(context) with every exception masked, then clear the flags it
// raised and load the setting that was there before. work passes its inputs
// and results through memory (context).
void with_exceptions_masked(void (*work)(void* context), void* context);

// The same for a callable; its call cannot be inlined across the switch.
template <class Work> void with_exceptions_masked(Work& work) {
    with_exceptions_masked([](void* context) { (*static_cast<Work*>(context))(); }, &work);
}

// The x87 instruction at `code`: its opcode byte and the ModRM byte after
// it. On x86-64 a REX prefix comes first when the memory operand's base
// register is one of r8 to r15 (the compiler's choice); it is passed over.
struct Instruction {
    std::uint8_t opcode;
    std::uint8_t modrm;
};
inline Instruction instruction_at(const unsigned char* code) {
#if defined(__x86_64__)
    if ((code[0] & 0xF0U) == 0x40) ++code;
#endif
    return {code[0], code[1]};
}

constexpr bool same_setting(std::uint16_t read_back, std::uint16_t loaded) {
    return (read_back & ~kReservedBit6) == (loaded & ~kReservedBit6);
}

// What the unit keeps of a word fldcw loads: bits 13 to 15 read back as 0
// and bit 6 as 1 (fldcw 0xFFFF reads back 0x1F7F, 0x0000 reads back 0x0040).
constexpr std::uint16_t kKeptBits = 0x1F7F;
constexpr std::uint16_t as_kept(std::uint16_t loaded) {
    return static_cast<std::uint16_t>((loaded & kKeptBits) | kReservedBit6);
}

}  // namespace core::x87
