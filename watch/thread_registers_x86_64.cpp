// The registers of a thread traced by an x86-64 limwatch: user_regs_struct
// and the FXSAVE area by PTRACE_GETREGS and PTRACE_GETFPREGS, in the 64-bit
// layouts for threads of either class.
#include <sys/ptrace.h>
#include <sys/user.h>
#include <cstddef>

#include "watch/thread_registers.h"

namespace watch {
namespace {

static_assert(sizeof(user_regs_struct) <= kGeneralBytes);
// An exact match, because reads and writes move the whole FXSAVE area to and from a 512-byte
// array.
static_assert(sizeof(user_fpregs_struct) == 512);

// The 64-bit code segment selector of Linux's user space.
constexpr unsigned long kCode64 = 0x33;

const user_regs_struct& view(const std::array<unsigned char, kGeneralBytes>& raw) {
    return *reinterpret_cast<const user_regs_struct*>(raw.data());
}
user_regs_struct& view(std::array<unsigned char, kGeneralBytes>& raw) {
    return *reinterpret_cast<user_regs_struct*>(raw.data());
}

}  // namespace

bool GeneralRegisters::read(int tid) { return ptrace(PTRACE_GETREGS, tid, nullptr, raw_.data()) == 0; }
// Replaces the whole register set, so the object must hold a successful read() of the same thread,
// with the setters' changes made on top.
bool GeneralRegisters::write(int tid) const {
    return ptrace(PTRACE_SETREGS, tid, nullptr, const_cast<unsigned char*>(raw_.data())) == 0;
}

std::uint64_t GeneralRegisters::instruction_pointer() const { return view(raw_).rip; }
void GeneralRegisters::set_instruction_pointer(std::uint64_t ip) { view(raw_).rip = ip; }
std::uint64_t GeneralRegisters::stack_pointer() const { return view(raw_).rsp; }
std::uint64_t GeneralRegisters::syscall_number() const { return view(raw_).rax; }
// While a call is in progress rax no longer holds its number, as the kernel uses it for the
// result; orig_rax keeps the number.
std::uint64_t GeneralRegisters::syscall_in_progress() const { return view(raw_).orig_rax; }
void GeneralRegisters::set_stack_pointer(std::uint64_t sp) { view(raw_).rsp = sp; }

std::uint64_t GeneralRegisters::syscall_argument(ElfClass elf_class, int index) const {
    const user_regs_struct& r = view(raw_);
    if (elf_class == ElfClass::Elf64) {
        // The fourth argument is in r10, not rcx as for a function call, because the syscall
        // instruction overwrites rcx with the return address.
        const unsigned long long args[6] = {r.rdi, r.rsi, r.rdx, r.r10, r.r8, r.r9};
        return index >= 0 && index < 6 ? args[index] : 0;
    }
    // A 32-bit caller's order, each value cut to its low 32 bits.
    const unsigned long long args[6] = {r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp};
    return index >= 0 && index < 6 ? args[index] & 0xFFFFFFFFU : 0;
}

bool GeneralRegisters::dwarf_register(ElfClass elf_class, int number, std::uint64_t& value) const {
    const user_regs_struct& r = view(raw_);
    if (elf_class == ElfClass::Elf64) {
        // DWARF numbers do not follow the hardware encoding here: 1 is rdx and 2 is rcx. The range
        // is checked before the array is indexed.
        const unsigned long long by_number[17] = {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
                                                  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
        if (number < 0 || number > 16) return false;
        value = by_number[number];
        return true;
    }
    // For i386 the same numbers differ: 1 is ecx and 2 is edx, so using the other class's table
    // would swap them without an error.
    const unsigned long long by_number[9] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.rip};
    if (number < 0 || number > 8) return false;
    value = by_number[number] & 0xFFFFFFFFU;
    return true;
}

// On a false return base is left as it was, so the caller must test the result before using it.
bool GeneralRegisters::segment_base(bool gs, std::uint64_t& base) const {
    // A 32-bit thread's fs and gs bases come from its descriptor table, which
    // these fields do not show.
    if (view(raw_).cs != kCode64) return false;
    base = gs ? view(raw_).gs_base : view(raw_).fs_base;
    return true;
}

// Touches rip alone and leaves the other registers of the stopped thread as they are; a copy read
// earlier does not learn of it.
bool write_instruction_pointer(int tid, std::uint64_t ip) {
    return ptrace(PTRACE_POKEUSER, tid, offsetof(user, regs.rip), ip) == 0;
}

bool FloatRegisters::read(int tid) { return ptrace(PTRACE_GETFPREGS, tid, nullptr, raw_.data()) == 0; }
// The x87 and SSE registers go back together with the control word and MXCSR, so changing one
// control value means read, set, then write.
bool FloatRegisters::write(int tid) const {
    return ptrace(PTRACE_SETFPREGS, tid, nullptr, const_cast<unsigned char*>(raw_.data())) == 0;
}

}  // namespace watch
