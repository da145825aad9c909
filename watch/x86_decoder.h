// x86 machine code decoded with Zydis in the mode of an object's class:
// 64-bit code for an x86-64 object, 32-bit code for an i386 one, whatever
// this build's own class is.
#pragma once

#include <Zydis/Zydis.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace watch {

// One instruction, decoded whole: its operands, hidden ones included (the
// stack pointer a call writes, the flags).
struct Instruction {
    std::uint64_t address = 0;
    ZydisDecodedInstruction info{};
    std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> operands{};

    std::span<const ZydisDecodedOperand> all_operands() const { return {operands.data(), info.operand_count}; }
    std::uint64_t end() const { return address + info.length; }
};

class X86Decoder {
public:
    explicit X86Decoder(bool code32);

    // The length and mnemonic only (Zydis's minimal mode, which skips the
    // operands): false where the bytes begin no instruction.
    bool decode_brief(std::span<const std::uint8_t> code, ZydisDecodedInstruction& out) const;
    // Whole, as at `address`.
    bool decode(std::span<const std::uint8_t> code, std::uint64_t address, Instruction& out) const;

    ZydisMachineMode mode() const { return mode_; }
    // The register that holds `reg` whole in this mode (rax for al, ah, ax,
    // eax in 64-bit code; eax in 32-bit code).
    ZydisRegister whole(ZydisRegister reg) const;
    // The stack pointer of this mode.
    ZydisRegister stack_pointer() const {
        return mode_ == ZYDIS_MACHINE_MODE_LONG_64 ? ZYDIS_REGISTER_RSP : ZYDIS_REGISTER_ESP;
    }
    ZydisRegister frame_pointer() const {
        return mode_ == ZYDIS_MACHINE_MODE_LONG_64 ? ZYDIS_REGISTER_RBP : ZYDIS_REGISTER_EBP;
    }
    ZydisRegister accumulator() const {
        return mode_ == ZYDIS_MACHINE_MODE_LONG_64 ? ZYDIS_REGISTER_RAX : ZYDIS_REGISTER_EAX;
    }

private:
    ZydisMachineMode mode_;
    ZydisDecoder brief_{};
    ZydisDecoder whole_{};
};

// The instructions from `start` until one reaches `end` (addresses in
// `code`, which begins at `base`), decoded whole one after the other. A
// byte that begins no instruction is passed over before `known_code_end`,
// and ends the run from there on (function_bounds.h).
std::vector<Instruction> decode_run(const X86Decoder& decoder, std::span<const std::uint8_t> code, std::uint64_t base,
                                    std::uint64_t start, std::uint64_t end, std::uint64_t known_code_end);
// The same into `run`, emptied first: a caller that decodes many functions
// keeps one vector, whose memory (a kilobyte an instruction) is then had
// once.
void decode_run_into(const X86Decoder& decoder, std::span<const std::uint8_t> code, std::uint64_t base,
                     std::uint64_t start, std::uint64_t end, std::uint64_t known_code_end,
                     std::vector<Instruction>& run);
// The same, one instruction at a time, kept nowhere: for runs too long to
// hold (an instruction decoded whole takes a kilobyte).
void for_each_instruction(const X86Decoder& decoder, std::span<const std::uint8_t> code, std::uint64_t base,
                          std::uint64_t start, std::uint64_t end, std::uint64_t known_code_end,
                          const std::function<void(const Instruction&)>& visit);

}  // namespace watch
