/*
 * Works out, from an instruction's bytes and values the caller supplies, how to take a thread past
 * that instruction without running it. A load takes two steps: plan_load yields the operand's
 * address and size and the address to go on at, then load_effect turns the value read there into
 * the state afterwards. register_ref maps the Zydis register numbers that plan_load hands to its
 * callback. An empty result from a plan or from load_effect leaves the instruction to the
 * processor.
 */
#include "watch/writer_effect.h"

#include "core/sse.h"
#include "core/x87.h"
#include "watch/x86_decoder.h"

namespace watch {

// The lookup uses the enclosing register, while bits keeps the width of the one named. In 64-bit
// code ecx therefore gives dwarf 2 with bits 32; cx is found as 2 too, but ends at -1 because of
// its 16 bits. In 32-bit code ecx is 1.
RegisterRef register_ref(int zydis_register, ElfClass elf_class) {
    const auto reg = static_cast<ZydisRegister>(zydis_register);
    RegisterRef ref;
    if (reg == ZYDIS_REGISTER_FS || reg == ZYDIS_REGISTER_GS) {
        ref.segment = true;
        ref.gs = reg == ZYDIS_REGISTER_GS;
        return ref;
    }
    const ZydisMachineMode mode =
        elf_class == ElfClass::Elf64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32;
    const ZydisRegister full = ZydisRegisterGetLargestEnclosing(mode, reg);
    ref.bits = ZydisRegisterGetWidth(mode, reg);
    // The DWARF numbers of the psABIs: x86-64 rax rdx rcx rbx rsi rdi rbp
    // rsp r8-r15; i386 eax ecx edx ebx esp ebp esi edi.
    static constexpr ZydisRegister kOrder64[16] = {
        ZYDIS_REGISTER_RAX, ZYDIS_REGISTER_RDX, ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_RBX,
        ZYDIS_REGISTER_RSI, ZYDIS_REGISTER_RDI, ZYDIS_REGISTER_RBP, ZYDIS_REGISTER_RSP,
        ZYDIS_REGISTER_R8,  ZYDIS_REGISTER_R9,  ZYDIS_REGISTER_R10, ZYDIS_REGISTER_R11,
        ZYDIS_REGISTER_R12, ZYDIS_REGISTER_R13, ZYDIS_REGISTER_R14, ZYDIS_REGISTER_R15};
    static constexpr ZydisRegister kOrder32[8] = {ZYDIS_REGISTER_EAX, ZYDIS_REGISTER_ECX, ZYDIS_REGISTER_EDX,
                                                  ZYDIS_REGISTER_EBX, ZYDIS_REGISTER_ESP, ZYDIS_REGISTER_EBP,
                                                  ZYDIS_REGISTER_ESI, ZYDIS_REGISTER_EDI};
    if (elf_class == ElfClass::Elf64) {
        for (int i = 0; i < 16; ++i)
            if (kOrder64[i] == full) ref.dwarf = i;
    } else {
        for (int i = 0; i < 8; ++i)
            if (kOrder32[i] == full) ref.dwarf = i;
    }
    // Only 64- and 32-bit registers address memory here.
    if (ref.bits != 64 && ref.bits != 32) ref.dwarf = -1;
    return ref;
}

std::optional<Passing> plan_passing(const std::vector<unsigned char>& bytes, ElfClass elf_class,
                                    std::uint64_t address) {
    Instruction x;
    if (!X86Decoder(elf_class == ElfClass::Elf32).decode(bytes, address, x)) return std::nullopt;
    switch (x.info.mnemonic) {
    case ZYDIS_MNEMONIC_RET:
        // A return with an operand also drops arguments from the stack, which Passing has no field
        // for.
        if (x.info.operand_count_visible != 0) return std::nullopt;  // ret imm16
        return Passing{true, 0};
    case ZYDIS_MNEMONIC_ENDBR64:
    case ZYDIS_MNEMONIC_ENDBR32:
    case ZYDIS_MNEMONIC_NOP: return Passing{false, address + x.info.length};
    default: return std::nullopt;
    }
}

std::optional<PlannedLoad> plan_load(const std::vector<unsigned char>& bytes, ElfClass elf_class, std::uint64_t address,
                                     const RegisterValue& registers) {
    Instruction x;
    if (!X86Decoder(elf_class == ElfClass::Elf32).decode(bytes, address, x)) return std::nullopt;
    PlannedLoad load;
    switch (x.info.mnemonic) {
    case ZYDIS_MNEMONIC_FLDCW:
        load.target = LoadTarget::ControlWord;
        load.size = 2;
        break;
    case ZYDIS_MNEMONIC_LDMXCSR:
    case ZYDIS_MNEMONIC_VLDMXCSR:
        load.target = LoadTarget::Mxcsr;
        load.size = 4;
        break;
    default: return std::nullopt;
    }
    const ZydisDecodedOperand* memory = nullptr;
    for (unsigned i = 0; i < x.info.operand_count_visible; ++i)
        if (x.operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY) memory = &x.operands[i];
    if (memory == nullptr) return std::nullopt;

    // Zydis adds base, index and displacement; a segment base it leaves
    // out, so it is added here (fs and gs; the others are flat).
    ZydisRegisterContext context{};
    for (const ZydisRegister used : {memory->mem.base, memory->mem.index}) {
        // Zydis takes rip from the address and the instruction's length, so the callback is not
        // asked for it: a 7-byte ldmxcsr at 0x1000 with displacement 0x20 reads 0x1027.
        if (used == ZYDIS_REGISTER_NONE || used == ZYDIS_REGISTER_RIP || used == ZYDIS_REGISTER_EIP) continue;
        const std::optional<std::uint64_t> value = registers(used);
        if (!value) return std::nullopt;
        context.values[used] = *value;
    }
    ZyanU64 operand = 0;
    if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddressEx(&x.info, memory, address, &context, &operand))) return std::nullopt;
    if (memory->mem.segment == ZYDIS_REGISTER_FS || memory->mem.segment == ZYDIS_REGISTER_GS) {
        const std::optional<std::uint64_t> base = registers(memory->mem.segment);
        if (!base) return std::nullopt;
        operand += *base;
        // The sum wraps at 4 GiB as 32-bit addressing does: gs:-4 comes out as 0xFFFFFFFC, and
        // with a base of 0xF7D01000 the sum 0x1F7D00FFC becomes 0xF7D00FFC.
        if (elf_class == ElfClass::Elf32) operand &= 0xFFFFFFFFU;
    }
    load.operand = operand;
    load.next = address + x.info.length;
    if (elf_class == ElfClass::Elf32) load.next &= 0xFFFFFFFFU;
    return load;
}

std::optional<UnitAfter> load_effect(LoadTarget target, std::uint32_t value, const UnitBefore& before, bool restore) {
    // Starting from the old state leaves the register that is not loaded unchanged.
    UnitAfter after{before.control_word, before.mxcsr};
    if (target == LoadTarget::ControlWord) {
        // fldcw waits: a pending unmasked exception faults before the load.
        if ((before.status_word & core::x87::kErrorSummary.mask()) != 0) return std::nullopt;
        if (!restore) after.control_word = core::x87::as_kept(static_cast<std::uint16_t>(value));
        return after;
    }
    // This applies with restore too, since the instruction would fault before changing anything:
    // with a mask of 0xFFFF, the value 0x10000 is refused.
    if ((value & ~before.mxcsr_mask) != 0) return std::nullopt;  // #GP on the unit
    const std::uint32_t flags = core::sse::kExceptionFlags;
    // With restore and the flags in the low six bits, 0x9FC0 before and a loaded 0x1FA1 give
    // 0x9FE1: the old control bits with the new flags 0x21.
    after.mxcsr = restore ? (before.mxcsr & ~flags) | (value & flags) : value;
    return after;
}

}  // namespace watch
