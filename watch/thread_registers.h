// A stopped thread's registers, as this build of limwatch reads and writes
// them with ptrace. What differs between an x86-64 and an i386 limwatch (the
// register structures and the requests) is in thread_registers_x86_64.cpp and
// thread_registers_i386.cpp; the build compiles the one for its target. An
// x86-64 limwatch reads a 32-bit thread in the 64-bit layouts, the upper
// halves zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "watch/code_map.h"
#include "watch/float_state.h"

namespace watch {

// The general registers of one thread, in this build's own layout.
inline constexpr std::size_t kGeneralBytes = std::size_t{27} * 8;
class GeneralRegisters {
public:
    bool read(int tid);
    bool write(int tid) const;
    std::uint64_t instruction_pointer() const;
    void set_instruction_pointer(std::uint64_t ip);
    std::uint64_t stack_pointer() const;
    // The system call the thread is making at a syscall instruction: its
    // number and its arguments in the calling convention of `elf_class`.
    std::uint64_t syscall_number() const;
    // At a stop inside a system call: the one in progress (orig_rax).
    std::uint64_t syscall_in_progress() const;
    void set_stack_pointer(std::uint64_t sp);
    std::uint64_t syscall_argument(ElfClass elf_class, int index) const;
    // A general register by its DWARF number in `elf_class` (x86-64: 0-15,
    // 16 for rip; i386: 0-7, 8 for eip).
    bool dwarf_register(ElfClass elf_class, int number, std::uint64_t& value) const;
    // The base of the fs or gs segment where the build reads it from the
    // registers (x86-64); false where it does not (i386).
    bool segment_base(bool gs, std::uint64_t& base) const;

private:
    alignas(8) std::array<unsigned char, kGeneralBytes> raw_{};  // user_regs_struct, the larger of the two
};

// Only the instruction pointer, written by itself (one request, no read).
bool write_instruction_pointer(int tid, std::uint64_t ip);

// The FXSAVE area of one thread: the x87 and SSE state, control word and
// MXCSR included. Its layout is the same for both classes.
class FloatRegisters {
public:
    bool read(int tid);
    bool write(int tid) const;
    std::uint16_t control_word() const;
    void set_control_word(std::uint16_t word);
    std::uint16_t status_word() const;
    std::uint32_t mxcsr() const;
    void set_mxcsr(std::uint32_t value);
    // The MXCSR bits this unit lets ldmxcsr set; a value with any other bit
    // set faults.
    std::uint32_t mxcsr_mask() const;
    FloatState state() const;

private:
    alignas(16) std::array<unsigned char, 512> raw_{};
};

}  // namespace watch
