// The registers of a thread traced by an i386 limwatch: user_regs_struct by
// PTRACE_GETREGS and the FXSAVE area, which holds MXCSR, by
// PTRACE_GETFPXREGS (PTRACE_GETFPREGS gives the FSAVE form, without it).
#include <sys/ptrace.h>
#include <sys/user.h>
#include <cstddef>

#include "watch/thread_registers.h"

namespace watch {
namespace {

// The kernel writes a whole structure into the raw array, so a larger one would run past its end.
static_assert(sizeof(user_regs_struct) <= kGeneralBytes);
static_assert(sizeof(user_fpxregs_struct) == 512);

const user_regs_struct& view(const std::array<unsigned char, kGeneralBytes>& raw) {
    return *reinterpret_cast<const user_regs_struct*>(raw.data());
}
user_regs_struct& view(std::array<unsigned char, kGeneralBytes>& raw) {
    return *reinterpret_cast<user_regs_struct*>(raw.data());
}

// long is signed and 32 bits wide here, so the value goes through an unsigned type first. An esp
// of 0xBFFFF000 would otherwise widen to 0xFFFFFFFFBFFFF000.
std::uint64_t low32(long value) { return static_cast<std::uint32_t>(value); }

}  // namespace

bool GeneralRegisters::read(int tid) { return ptrace(PTRACE_GETREGS, tid, nullptr, raw_.data()) == 0; }
bool GeneralRegisters::write(int tid) const {
    // PTRACE_SETREGS only reads the buffer, so the cast does not break the promise of const.
    return ptrace(PTRACE_SETREGS, tid, nullptr, const_cast<unsigned char*>(raw_.data())) == 0;
}

std::uint64_t GeneralRegisters::instruction_pointer() const { return low32(view(raw_).eip); }
// Changes the copy in raw_ only; the thread sees it after write().
void GeneralRegisters::set_instruction_pointer(std::uint64_t ip) { view(raw_).eip = static_cast<long>(ip); }
std::uint64_t GeneralRegisters::stack_pointer() const { return low32(view(raw_).esp); }
std::uint64_t GeneralRegisters::syscall_number() const { return low32(view(raw_).eax); }
std::uint64_t GeneralRegisters::syscall_in_progress() const { return low32(view(raw_).orig_eax); }
void GeneralRegisters::set_stack_pointer(std::uint64_t sp) { view(raw_).esp = static_cast<long>(sp); }

std::uint64_t GeneralRegisters::syscall_argument(ElfClass /*elf_class*/, int index) const {
    const user_regs_struct& r = view(raw_);
    // The order of the i386 system call convention. An index outside 0 to 5 gives 0.
    const long args[6] = {r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp};
    return index >= 0 && index < 6 ? low32(args[index]) : 0;
}

bool GeneralRegisters::dwarf_register(ElfClass elf_class, int number, std::uint64_t& value) const {
    if (elf_class != ElfClass::Elf32 || number < 0 || number > 8) return false;
    const user_regs_struct& r = view(raw_);
    // DWARF's order, not that of the arguments above: 3 is ebx and 4 is esp. On a false return
    // value is left untouched.
    const long by_number[9] = {r.eax, r.ecx, r.edx, r.ebx, r.esp, r.ebp, r.esi, r.edi, r.eip};
    value = low32(by_number[number]);
    return true;
}

// A member for the x86-64 build's sake, which reads the bases from the registers.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
bool GeneralRegisters::segment_base(bool /*gs*/, std::uint64_t& /*base*/) const { return false; }

// A GeneralRegisters read earlier still holds the old eip, and writing it back would undo this.
bool write_instruction_pointer(int tid, std::uint64_t ip) {
    return ptrace(PTRACE_POKEUSER, tid, offsetof(user, regs.eip), static_cast<long>(ip)) == 0;
}

bool FloatRegisters::read(int tid) { return ptrace(PTRACE_GETFPXREGS, tid, nullptr, raw_.data()) == 0; }
// Sends back all 512 bytes, so a successful read() must come first, or the thread's registers are
// replaced by zeros.
bool FloatRegisters::write(int tid) const {
    return ptrace(PTRACE_SETFPXREGS, tid, nullptr, const_cast<unsigned char*>(raw_.data())) == 0;
}

}  // namespace watch
