/*
 * Decodes machine code through two Zydis decoders set up for one mode, a minimal one for length
 * and mnemonic and a full one for operands. The run functions walk a byte range with the full
 * decoder, stepping by each instruction's length. decode_run wraps decode_run_into, while
 * for_each_instruction hands each instruction to a callback.
 */
#include "watch/x86_decoder.h"

namespace watch {

X86Decoder::X86Decoder(bool code32) : mode_(code32 ? ZYDIS_MACHINE_MODE_LEGACY_32 : ZYDIS_MACHINE_MODE_LONG_64) {
    const ZydisStackWidth stack = code32 ? ZYDIS_STACK_WIDTH_32 : ZYDIS_STACK_WIDTH_64;
    (void)ZydisDecoderInit(&brief_, mode_, stack);
    (void)ZydisDecoderEnableMode(&brief_, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
    (void)ZydisDecoderInit(&whole_, mode_, stack);
}

bool X86Decoder::decode_brief(std::span<const std::uint8_t> code, ZydisDecodedInstruction& out) const {
    ZydisDecoderContext context;
    return ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&brief_, &context, code.data(), code.size(), &out));
}

// The address is only recorded and plays no part in decoding. After false, the rest of out is not
// to be used.
bool X86Decoder::decode(std::span<const std::uint8_t> code, std::uint64_t address, Instruction& out) const {
    out.address = address;
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&whole_, code.data(), code.size(), &out.info, out.operands.data()));
}

// A register for which Zydis names no enclosing one comes back as it is, never as NONE in its
// place.
ZydisRegister X86Decoder::whole(ZydisRegister reg) const {
    const ZydisRegister enclosing = ZydisRegisterGetLargestEnclosing(mode_, reg);
    return enclosing == ZYDIS_REGISTER_NONE ? reg : enclosing;
}

void for_each_instruction(const X86Decoder& decoder, std::span<const std::uint8_t> code, std::uint64_t base,
                          std::uint64_t start, std::uint64_t end, std::uint64_t known_code_end,
                          const std::function<void(const Instruction&)>& visit) {
    if (start < base || end > base + code.size()) return;
    Instruction next;
    // Only the start of an instruction is held against end. With end 0x12, a 5-byte instruction at
    // 0x10 is still visited whole, and the walk stops at 0x15.
    for (std::uint64_t at = start; at < end;) {
        if (decoder.decode(code.subspan(static_cast<std::size_t>(at - base)), at, next)) {  // within code, checked
            visit(next);
            at += next.info.length;
        } else {
            if (at >= known_code_end) break;
            ++at;
        }
    }
}

void decode_run_into(const X86Decoder& decoder, std::span<const std::uint8_t> code, std::uint64_t base,
                     std::uint64_t start, std::uint64_t end, std::uint64_t known_code_end,
                     std::vector<Instruction>& run) {
    run.clear();
    if (start < base || end > base + code.size()) return;
    for (std::uint64_t at = start; at < end;) {
        // Decoding straight into the vector's last element saves copying a large Instruction; a
        // failed decode has to take that element off again.
        Instruction& next = run.emplace_back();
        if (decoder.decode(code.subspan(static_cast<std::size_t>(at - base)), at, next)) {  // within code, checked
            at += next.info.length;
        } else {
            run.pop_back();
            if (at >= known_code_end) break;
            ++at;
        }
    }
}

std::vector<Instruction> decode_run(const X86Decoder& decoder, std::span<const std::uint8_t> code, std::uint64_t base,
                                    std::uint64_t start, std::uint64_t end, std::uint64_t known_code_end) {
    std::vector<Instruction> run;
    decode_run_into(decoder, code, base, start, end, known_code_end, run);
    return run;
}

}  // namespace watch
