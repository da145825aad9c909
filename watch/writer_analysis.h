// What the instructions of one function do to the float control state, read
// from the function's code decoded from its start (x86_decoder.h): which
// instructions write it, which load back a slot the function saved itself,
// what a write loads where the code shows it, whether the function is the
// compiler's fast-math start-up code, and which system call a syscall makes.
//
// The code is read in address order, as straight-line code. Where that may
// not be what runs (a jump, a register or a memory slot changed in a way
// these rules do not follow), the answer is the cautious one: an unknown
// effect, no restore, no system call number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "watch/code_map.h"
#include "watch/x86_decoder.h"

namespace watch {

// The control bits: the x87 control word's masks, precision, rounding and
// infinity control; MXCSR's DAZ, masks, rounding and FTZ (not its flags).
inline constexpr std::uint32_t kX87ControlBits = 0x1F3F;
inline constexpr std::uint32_t kMxcsrControlBits = 0xFFC0;

std::optional<WriterKind> writer_kind(ZydisMnemonic mnemonic);
bool writes_x87_control(WriterKind kind);
bool writes_mxcsr(WriterKind kind);

// Whether a write of that kind with that effect, where the code shows it,
// loads the control bits as they were (MXCSR's for ldmxcsr, the x87
// control word's for the others).
bool writes_what_was_there(WriterKind kind, const WriteEffect& effect);

// Reads `size` bytes of the object's read-only data (or code) at a
// link-time address: a constant a writer loads, the code of a function a
// call goes to; false where the address holds none.
using ConstantReader = std::function<bool(std::uint64_t address, void* into, std::size_t size)>;

struct WriterFacts {
    std::uint64_t loads_save_from = 0;
    bool restores_own_save = false;
    WriteEffect effect;
};

// For the writer code[at], code being its function from the start to its
// end (what comes after a load matters: a jump back may bring it there).
WriterFacts analyse_writer(const X86Decoder& decoder, std::span<const Instruction> code, std::size_t at,
                           const ConstantReader& constants);

// `function`, decoded whole, does nothing but MXCSR |= FTZ|DAZ: every writer
// in it is an ldmxcsr of the MXCSR in force with 0x8040 or'ed in, and it
// calls nothing, makes no system call and stores nothing but to its own
// stack frame. GCC's crtfastmath.o is such a function: stmxcsr, orl $0x8040,
// ldmxcsr on x86-64; on i386 the MXCSR from an fxsave (whose mask says
// whether DAZ exists), FTZ or'ed in, DAZ where it does, ldmxcsr.
bool is_fast_math_start(const X86Decoder& decoder, std::span<const Instruction> function,
                        const ConstantReader& constants);

// A system call instruction of the mode: syscall in 64-bit code; int 0x80 or
// call *%gs:0x10 in 32-bit code.
bool is_system_call(const X86Decoder& decoder, const Instruction& instruction);

// The number the system call code[at] makes: an immediate moved into the
// accumulator before it in `code` with nothing between that changes the
// accumulator (a call does, but for one of i386's PC thunks, which
// `code_bytes` reads); nullopt where there is none.
std::optional<int> system_call_number(const X86Decoder& decoder, std::span<const Instruction> code, std::size_t at,
                                      const ConstantReader& code_bytes);

}  // namespace watch
