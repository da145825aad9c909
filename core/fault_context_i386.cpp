// The saved context on i386: the float state in the legacy FSAVE form at the
// head of the frame's float area (sigreturn takes the x87 part from there),
// the faulting instruction's address in its ipoff field. Arguments go on the
// stack in this ABI, and the stack below the interrupted one still holds the
// signal frame that sigreturn reads, so the thread goes on in a small entry
// that takes its two arguments in eax and edx (regparm) and passes them on.
#include <ucontext.h>

#include "core/fault_context.h"

namespace core {
namespace {

FaultEntry resume_target = nullptr;

[[gnu::regparm(2), noreturn]] void enter_from_registers(unsigned raised_unmasked, std::uintptr_t fault_address) {
    resume_target(raised_unmasked, fault_address);
    __builtin_trap();  // the entry never returns
}

}  // namespace

bool read_saved_x87(const void* context, SavedX87& saved) {
    const _libc_fpstate* fpu = static_cast<const ucontext_t*>(context)->uc_mcontext.fpregs;
    if (fpu == nullptr) return false;
    saved = {static_cast<std::uint16_t>(fpu->sw), static_cast<std::uint16_t>(fpu->cw),
             static_cast<std::uintptr_t>(fpu->ipoff)};
    return true;
}

void clear_saved_x87(void* context) {
    _libc_fpstate* fpu = static_cast<ucontext_t*>(context)->uc_mcontext.fpregs;
    fpu->sw = 0;
    fpu->tag = 0xFFFF;  // the full tag word: two bits a register, 11 is empty
}

void resume_in(void* context, FaultEntry entry, unsigned raised_unmasked, std::uintptr_t fault_address) {
    resume_target = entry;
    greg_t* regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    // Align as at a function entry: esp + 4 a multiple of 16, the slot of a
    // return address that is never written.
    auto sp = static_cast<std::uintptr_t>(regs[REG_ESP]) - 16;
    sp = (sp & ~static_cast<std::uintptr_t>(15)) - 4;
    regs[REG_ESP] = static_cast<greg_t>(sp);
    regs[REG_EIP] = reinterpret_cast<greg_t>(&enter_from_registers);
    regs[REG_EAX] = static_cast<greg_t>(raised_unmasked);
    regs[REG_EDX] = static_cast<greg_t>(fault_address);
}

}  // namespace core
