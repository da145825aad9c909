// The saved context on x86-64: the float state in FXSAVE form, the faulting
// instruction's address in its rip field, arguments in rdi and rsi.
#include <ucontext.h>

#include "core/fault_context.h"

namespace core {

bool read_saved_x87(const void* context, SavedX87& saved) {
    const _libc_fpstate* fpu = static_cast<const ucontext_t*>(context)->uc_mcontext.fpregs;
    if (fpu == nullptr) return false;
    saved = {fpu->swd, fpu->cwd, static_cast<std::uintptr_t>(fpu->rip)};
    return true;
}

void clear_saved_x87(void* context) {
    _libc_fpstate* fpu = static_cast<ucontext_t*>(context)->uc_mcontext.fpregs;
    fpu->swd = 0;
    fpu->ftw = 0;  // the abridged tag word: 0 is every register empty
}

void resume_in(void* context, FaultEntry entry, unsigned raised_unmasked, std::uintptr_t fault_address) {
    greg_t* regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    // Skip the red zone, then align as at a function entry: rsp + 8 a
    // multiple of 16, the slot of a return address that is never written.
    auto sp = static_cast<std::uintptr_t>(regs[REG_RSP]) - 128;
    sp = (sp & ~static_cast<std::uintptr_t>(15)) - 8;
    regs[REG_RSP] = static_cast<greg_t>(sp);
    regs[REG_RIP] = reinterpret_cast<greg_t>(entry);
    regs[REG_RDI] = static_cast<greg_t>(raised_unmasked);
    regs[REG_RSI] = static_cast<greg_t>(fault_address);
}

}  // namespace core
