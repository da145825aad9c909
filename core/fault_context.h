// What the SIGFPE handler needs from the context the kernel saved at a
// fault, and how it sends the interrupted thread on. The layout of that
// context, where the unit keeps the faulting instruction's address and how a
// function receives its arguments differ between x86-64 and i386; each has a
// file of its own (fault_context_x86_64.cpp, fault_context_i386.cpp), and the
// build compiles the one for its target.
#pragma once

#include <cstdint>

namespace core {

// The x87 part of a saved context.
struct SavedX87 {
    std::uint16_t status;
    std::uint16_t control;
    std::uintptr_t instruction;  // address of the last float instruction, the faulting one
};

// The saved x87 state of `context` (a ucontext_t); false when it holds none.
bool read_saved_x87(const void* context, SavedX87& saved);

// Clear the pending exceptions and empty the register stack in the state that
// sigreturn will load, so that nothing faults before the unit is reset.
void clear_saved_x87(void* context);

// The function the interrupted thread goes on in, with two arguments.
using FaultEntry = void (*)(unsigned raised_unmasked, std::uintptr_t fault_address);

// Make sigreturn "call" entry(raised_unmasked, fault_address) on the
// interrupted thread's stack, below what it was using, aligned as at a
// function entry. Nothing is written to memory: the signal frame that
// sigreturn reads lies there. entry never returns.
void resume_in(void* context, FaultEntry entry, unsigned raised_unmasked, std::uintptr_t fault_address);

}  // namespace core
