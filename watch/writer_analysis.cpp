#include "watch/writer_analysis.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/x87.h"

namespace watch {
namespace {

constexpr std::uint32_t kFtzDaz = 0x8040;  // MXCSR's flush-to-zero (bit 15) and denormals-are-zero (bit 6)

// The float state a writer or a save is about.
enum class State : std::uint8_t { X87Control, Mxcsr };

// A memory operand: its address as registers and a displacement, an
// absolute address where it has no register (a RIP-relative one is made
// absolute), and its size in bytes (0: unbounded, for the XSAVE area, whose
// size the processor decides).
struct Slot {
    ZydisRegister segment = ZYDIS_REGISTER_NONE;  // FS or GS; NONE for the flat ones
    ZydisRegister base = ZYDIS_REGISTER_NONE;
    ZydisRegister index = ZYDIS_REGISTER_NONE;
    std::uint8_t scale = 0;
    std::int64_t displacement = 0;
    std::uint64_t size = 0;

    bool absolute() const { return base == ZYDIS_REGISTER_NONE && index == ZYDIS_REGISTER_NONE; }
    bool same_registers(const Slot& o) const {
        return segment == o.segment && base == o.base && index == o.index && scale == o.scale;
    }
    bool same_place(const Slot& o) const { return same_registers(o) && displacement == o.displacement; }
};

bool is_xsave(ZydisMnemonic m) {
    switch (m) {
    case ZYDIS_MNEMONIC_XSAVE:
    case ZYDIS_MNEMONIC_XSAVE64:
    case ZYDIS_MNEMONIC_XSAVEC:
    case ZYDIS_MNEMONIC_XSAVEC64:
    case ZYDIS_MNEMONIC_XSAVEOPT:
    case ZYDIS_MNEMONIC_XSAVEOPT64:
    case ZYDIS_MNEMONIC_XSAVES:
    case ZYDIS_MNEMONIC_XSAVES64: return true;
    default: return false;
    }
}

bool is_xrstor(ZydisMnemonic m) {
    return m == ZYDIS_MNEMONIC_XRSTOR || m == ZYDIS_MNEMONIC_XRSTOR64 || m == ZYDIS_MNEMONIC_XRSTORS ||
           m == ZYDIS_MNEMONIC_XRSTORS64;
}

Slot slot_of(const Instruction& x, const ZydisDecodedOperand& op) {
    Slot s;
    if (op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS) s.segment = op.mem.segment;
    s.size = is_xsave(x.info.mnemonic) || is_xrstor(x.info.mnemonic) ? 0 : op.size / 8U;
    ZyanU64 absolute = 0;
    if ((op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP) &&
        ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&x.info, &op, x.address, &absolute))) {
        s.displacement = static_cast<std::int64_t>(absolute);
        return s;
    }
    s.base = op.mem.base;
    s.index = op.mem.index;
    s.scale = op.mem.index == ZYDIS_REGISTER_NONE ? 0 : op.mem.scale;
    s.displacement = op.mem.disp.value;
    return s;
}

// The instruction's memory operand that reads or writes memory (not an
// address computed by lea), with the actions asked for.
std::optional<Slot> memory_operand(const Instruction& x, ZydisOperandActions actions) {
    for (const ZydisDecodedOperand& op : x.all_operands())
        if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.type == ZYDIS_MEMOP_TYPE_MEM && (op.actions & actions) != 0)
            return slot_of(x, op);
    return std::nullopt;
}

std::optional<Slot> written_memory(const Instruction& x) { return memory_operand(x, ZYDIS_OPERAND_ACTION_MASK_WRITE); }
std::optional<Slot> accessed_memory(const Instruction& x) {
    return memory_operand(x, ZYDIS_OPERAND_ACTION_MASK_READ | ZYDIS_OPERAND_ACTION_MASK_WRITE);
}

bool ranges_overlap(const Slot& a, const Slot& b) {
    const auto end = [](const Slot& s) {
        return s.size == 0 ? INT64_MAX : s.displacement + static_cast<std::int64_t>(s.size);
    };
    return a.displacement < end(b) && b.displacement < end(a);
}

class Reader {
public:
    Reader(const X86Decoder& decoder, std::span<const Instruction> code, ConstantReader constants)
        : decoder_(decoder), code_(code), constants_(std::move(constants)) {}

    bool stack_based(const Slot& s) const {
        const ZydisRegister base = decoder_.whole(s.base);
        return s.segment == ZYDIS_REGISTER_NONE &&
               (base == decoder_.stack_pointer() || base == decoder_.frame_pointer());
    }

    // Whether a store to `w` may change the bytes of `slot`. A slot in the
    // stack frame is taken to be reached through the stack and frame
    // pointers only, and other memory through anything but them: the
    // compiler addresses a local of its own so.
    bool may_alias(const Slot& w, const Slot& slot) const {
        if (w.same_registers(slot)) return ranges_overlap(w, slot);
        if (w.segment != slot.segment) return false;
        const bool w_stack = stack_based(w);
        const bool slot_stack = stack_based(slot);
        if (w_stack != slot_stack) return false;
        if (w.absolute() && slot.absolute()) return ranges_overlap(w, slot);
        return true;
    }

    static bool is_call(const Instruction& x) { return x.info.meta.category == ZYDIS_CATEGORY_CALL; }

    // Whether x changes `reg` (as a whole register). A call is taken to keep
    // the stack pointer (its callee returns to it) and to change the
    // registers a callee may change (the accumulator, the counter, the data
    // register and, in 64-bit code, rsi, rdi and r8-r11); a call of one of
    // i386's PC thunks (mov (%esp),%reg; ret) changes only its register.
    bool changes_register(const Instruction& x, ZydisRegister reg) const {
        if (reg == ZYDIS_REGISTER_NONE) return false;
        const ZydisRegister whole = decoder_.whole(reg);
        if (is_call(x) || is_system_call(decoder_, x)) {
            if (whole == decoder_.stack_pointer()) return false;
            if (const std::optional<ZydisRegister> thunk = pc_thunk_register(x)) return whole == *thunk;
            static constexpr std::array kCallerSaved64{ZYDIS_REGISTER_RAX, ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_RDX,
                                                       ZYDIS_REGISTER_RSI, ZYDIS_REGISTER_RDI, ZYDIS_REGISTER_R8,
                                                       ZYDIS_REGISTER_R9,  ZYDIS_REGISTER_R10, ZYDIS_REGISTER_R11};
            static constexpr std::array kCallerSaved32{ZYDIS_REGISTER_EAX, ZYDIS_REGISTER_ECX, ZYDIS_REGISTER_EDX};
            const auto is_whole = [whole](ZydisRegister r) { return r == whole; };
            if (decoder_.mode() == ZYDIS_MACHINE_MODE_LONG_64 ? std::ranges::any_of(kCallerSaved64, is_whole)
                                                              : std::ranges::any_of(kCallerSaved32, is_whole))
                return true;
        }
        return std::ranges::any_of(x.all_operands(), [&](const ZydisDecodedOperand& op) {
            return op.type == ZYDIS_OPERAND_TYPE_REGISTER && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0 &&
                   decoder_.whole(op.reg.value) == whole && !(is_call(x) && whole == decoder_.stack_pointer());
        });
    }

    // The register an i386 PC thunk that x calls loads with its return
    // address: its code is mov (%esp),%reg (8B, ModRM 00 reg 100, SIB 24)
    // and ret.
    std::optional<ZydisRegister> pc_thunk_register(const Instruction& x) const {
        ZyanU64 target = 0;
        std::array<std::uint8_t, 4> code{};
        if (decoder_.mode() == ZYDIS_MACHINE_MODE_LONG_64 || !is_call(x) || x.info.operand_count_visible < 1 ||
            x.operands[0].type != ZYDIS_OPERAND_TYPE_IMMEDIATE || !constants_ ||
            !ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&x.info, x.operands.data(), x.address, &target)) ||
            !constants_(target, code.data(), code.size()))
            return std::nullopt;
        if (code[0] != 0x8B || (code[1] & 0xC7U) != 0x04 || code[2] != 0x24 || code[3] != 0xC3) return std::nullopt;
        static constexpr std::array kRegisters{ZYDIS_REGISTER_EAX, ZYDIS_REGISTER_ECX, ZYDIS_REGISTER_EDX,
                                               ZYDIS_REGISTER_EBX, ZYDIS_REGISTER_ESP, ZYDIS_REGISTER_EBP,
                                               ZYDIS_REGISTER_ESI, ZYDIS_REGISTER_EDI};
        return kRegisters[(code[1] >> 3) & 7U];
    }

    bool changes_registers_of(const Instruction& x, const Slot& s) const {
        return changes_register(x, s.base) || changes_register(x, s.index);
    }

    bool takes_address_of(const Instruction& x, const Slot& s) const {
        if (x.info.mnemonic != ZYDIS_MNEMONIC_LEA || s.base == ZYDIS_REGISTER_NONE) return false;
        return std::ranges::any_of(x.all_operands(), [&](const ZydisDecodedOperand& op) {
            return op.type == ZYDIS_OPERAND_TYPE_MEMORY && decoder_.whole(op.mem.base) == decoder_.whole(s.base);
        });
    }

    // Whether x, on the way from code[from] to code[to], may leave it: a
    // return, or an unconditional jump other than one forward within it.
    static bool leaves_stretch(const Instruction& x, std::span<const Instruction> code, std::size_t to) {
        if (x.info.meta.category == ZYDIS_CATEGORY_RET) return true;
        if (x.info.meta.category != ZYDIS_CATEGORY_UNCOND_BR) return false;
        const ZydisDecodedOperand& target = x.operands[0];
        ZyanU64 address = 0;
        if (x.info.operand_count_visible < 1 || target.type != ZYDIS_OPERAND_TYPE_IMMEDIATE ||
            !ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&x.info, &target, x.address, &address)))
            return true;
        return address <= x.address || address > code[to].address;
    }

    static bool writes_state(const Instruction& x, State state) {
        const std::optional<WriterKind> kind = writer_kind(x.info.mnemonic);
        return kind && (state == State::X87Control ? writes_x87_control(*kind) : writes_mxcsr(*kind));
    }

    // The value of `slot` just before code[end], as bits of the state in
    // force at the save it comes from.
    WriteEffect slot_value(std::size_t end, const Slot& slot, State state, int depth) const {
        if (depth > kDepth) return {};
        if (slot.absolute()) return constant_at(slot);
        for (std::size_t j = end; j-- > 0;) {
            const Instruction& x = code_[j];
            if (saves_state_into(x, slot, state)) {
                origin_ = x.address;
                return current(state);
            }
            if (writes_state(x, state)) return {};
            if (const std::optional<Slot> w = written_memory(x)) {
                if (w->same_place(slot) && w->size == slot.size) return stored_value(j, x, slot, state, depth);
                if (w->same_registers(slot) && w->size != 0 && w->displacement >= slot.displacement &&
                    w->displacement + static_cast<std::int64_t>(w->size) <=
                        slot.displacement + static_cast<std::int64_t>(slot.size))
                    return part_stored(j, x, *w, slot, state, depth);
                if (may_alias(*w, slot)) return {};
            }
            if (changes_registers_of(x, slot)) return {};
        }
        return {};
    }

    // The value of `reg` just before code[end].
    WriteEffect register_value(std::size_t end, ZydisRegister reg, State state, int depth) const {
        if (depth > kDepth) return {};
        const Field field = field_of(reg);
        if (field.shift != 0) return {};  // ah and the like: not where a value of the state's layout sits
        const ZydisRegister whole = decoder_.whole(reg);
        for (std::size_t j = end; j-- > 0;) {
            const Instruction& x = code_[j];
            if (writes_state(x, state)) return {};
            if (!changes_register(x, whole)) continue;
            const ZydisDecodedOperand* destination = destination_register(x, whole);
            if (destination == nullptr) return {};
            return mask(written_value(j, x, *destination, whole, state, depth), field.mask);
        }
        return {};
    }

    static constexpr int kDepth = 24;

    // The save the last value found comes from, where it is relative.
    std::uint64_t origin() const { return origin_; }

private:
    struct Field {
        std::uint32_t mask = 0xFFFFFFFFU;
        unsigned shift = 0;
    };

    static Field field_of(ZydisRegister reg) {
        switch (ZydisRegisterGetClass(reg)) {
        case ZYDIS_REGCLASS_GPR8:
            if (reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_BH || reg == ZYDIS_REGISTER_CH ||
                reg == ZYDIS_REGISTER_DH)
                return {0xFF00U, 8};
            return {0xFFU, 0};
        case ZYDIS_REGCLASS_GPR16: return {0xFFFFU, 0};
        default: return {};
        }
    }

    static WriteEffect mask(WriteEffect e, std::uint32_t m) { return {e.known, e.keep & m, e.set & m}; }

    static WriteEffect current(State state) { return {true, state == State::X87Control ? 0xFFFFU : 0xFFFFFFFFU, 0}; }

    WriteEffect constant_at(const Slot& slot) const {
        std::uint32_t value = 0;
        if (slot.segment != ZYDIS_REGISTER_NONE || slot.size == 0 || slot.size > sizeof value || !constants_ ||
            !constants_(static_cast<std::uint64_t>(slot.displacement), &value, static_cast<std::size_t>(slot.size)))
            return {};
        return {true, 0, value};
    }

    // Whether x stores the state in force into `slot`, alone or as a field
    // of what it stores.
    static bool saves_state_into(const Instruction& x, const Slot& slot, State state) {
        const std::optional<Slot> w = written_memory(x);
        if (!w || !w->same_registers(slot)) return false;
        const std::int64_t offset = slot.displacement - w->displacement;
        bool holds = false;
        switch (x.info.mnemonic) {
        case ZYDIS_MNEMONIC_FNSTCW:
        case ZYDIS_MNEMONIC_FNSTENV:
        case ZYDIS_MNEMONIC_FNSAVE: holds = state == State::X87Control && offset == 0 && slot.size == 2; break;
        case ZYDIS_MNEMONIC_STMXCSR:
        case ZYDIS_MNEMONIC_VSTMXCSR: holds = state == State::Mxcsr && offset == 0 && slot.size == 4; break;
        case ZYDIS_MNEMONIC_FXSAVE:
        case ZYDIS_MNEMONIC_FXSAVE64:
            // The FXSAVE area: the control word at 0, MXCSR at 24.
            holds = (state == State::X87Control && offset == 0 && slot.size == 2) ||
                    (state == State::Mxcsr && offset == 24 && slot.size == 4);
            break;
        default: break;
        }
        return holds;
    }

    // What x, which stores to `slot` at code[j], leaves there.
    WriteEffect stored_value(std::size_t j, const Instruction& x, const Slot& slot, State state, int depth) const {
        if (x.info.operand_count_visible < 2) return {};
        const ZydisDecodedOperand& source = x.operands[1];
        const std::uint32_t width = slot.size >= 4 ? 0xFFFFFFFFU : (1U << (8 * slot.size)) - 1;
        switch (x.info.mnemonic) {
        case ZYDIS_MNEMONIC_MOV:
            if (source.type == ZYDIS_OPERAND_TYPE_IMMEDIATE)
                return {true, 0, static_cast<std::uint32_t>(source.imm.value.u) & width};
            if (source.type == ZYDIS_OPERAND_TYPE_REGISTER)
                return mask(register_value(j, source.reg.value, state, depth + 1), width);
            return {};
        case ZYDIS_MNEMONIC_OR:
        case ZYDIS_MNEMONIC_AND: {
            if (source.type != ZYDIS_OPERAND_TYPE_IMMEDIATE) return {};
            const WriteEffect before = slot_value(j, slot, state, depth + 1);
            return apply(before, x.info.mnemonic, static_cast<std::uint32_t>(source.imm.value.u) & width, width);
        }
        default: return {};
        }
    }

    // What `slot` holds after x, at code[j], stores an immediate into its
    // part `w` (clang sets FTZ with orb $0x80 into MXCSR's second byte).
    WriteEffect part_stored(std::size_t j, const Instruction& x, const Slot& w, const Slot& slot, State state,
                            int depth) const {
        if (x.info.operand_count_visible < 2 || x.operands[1].type != ZYDIS_OPERAND_TYPE_IMMEDIATE || w.size >= 4)
            return {};
        const unsigned shift = 8 * static_cast<unsigned>(w.displacement - slot.displacement);
        const std::uint32_t field = ((1U << (8 * w.size)) - 1) << shift;
        const std::uint32_t imm = (static_cast<std::uint32_t>(x.operands[1].imm.value.u) << shift) & field;
        switch (x.info.mnemonic) {
        case ZYDIS_MNEMONIC_MOV: {
            const WriteEffect before = slot_value(j, slot, state, depth + 1);
            if (!before.known) return {};
            return {true, before.keep & ~field, (before.set & ~field) | imm};
        }
        case ZYDIS_MNEMONIC_OR:
        case ZYDIS_MNEMONIC_AND: return apply(slot_value(j, slot, state, depth + 1), x.info.mnemonic, imm, field);
        default: return {};
        }
    }

    static WriteEffect apply(WriteEffect v, ZydisMnemonic op, std::uint32_t imm, std::uint32_t field) {
        if (!v.known) return v;
        if (op == ZYDIS_MNEMONIC_OR) return {true, v.keep & ~imm, v.set | imm};
        // and: the bits of the field outside imm become 0; those outside the
        // field are untouched.
        const std::uint32_t kept = imm | ~field;
        return {true, v.keep & kept, v.set & kept};
    }

    const ZydisDecodedOperand* destination_register(const Instruction& x, ZydisRegister whole) const {
        if (x.info.operand_count_visible < 1) return nullptr;
        const ZydisDecodedOperand& d = x.operands[0];
        if (d.type != ZYDIS_OPERAND_TYPE_REGISTER || (d.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) == 0 ||
            decoder_.whole(d.reg.value) != whole)
            return nullptr;
        return &d;
    }

    // What the register `whole` holds after x, at code[j], writes its part
    // `destination`.
    WriteEffect written_value(std::size_t j, const Instruction& x, const ZydisDecodedOperand& destination,
                              ZydisRegister whole, State state, int depth) const {
        const Field d = field_of(destination.reg.value);
        const ZydisDecodedOperand* source = x.info.operand_count_visible >= 2 ? &x.operands[1] : nullptr;
        const auto shifted = [&](std::uint64_t imm) { return static_cast<std::uint32_t>((imm << d.shift) & d.mask); };
        // The part written replaces the bits of `d` in what was there.
        const auto replaced = [&](WriteEffect part) -> WriteEffect {
            if (!part.known || d.mask == 0xFFFFFFFFU) return part;
            const WriteEffect before = register_value(j, whole, state, depth + 1);
            if (!before.known) return {};
            return {true, (before.keep & ~d.mask) | (part.keep & d.mask), (before.set & ~d.mask) | (part.set & d.mask)};
        };
        const bool from_immediate = source != nullptr && source->type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
        switch (x.info.mnemonic) {
        case ZYDIS_MNEMONIC_XOR:
        case ZYDIS_MNEMONIC_SUB:
            if (source != nullptr && source->type == ZYDIS_OPERAND_TYPE_REGISTER &&
                source->reg.value == destination.reg.value)
                return replaced({true, 0, 0});
            if (x.info.mnemonic == ZYDIS_MNEMONIC_XOR && from_immediate) {
                const WriteEffect before = register_value(j, whole, state, depth + 1);
                const std::uint32_t flip = shifted(source->imm.value.u);
                if (!before.known || (before.keep & flip) != 0) return {};
                return {true, before.keep, before.set ^ flip};
            }
            return {};
        case ZYDIS_MNEMONIC_MOV:
        case ZYDIS_MNEMONIC_MOVZX:
            if (source == nullptr) return {};
            if (from_immediate) return replaced({true, 0, shifted(source->imm.value.u)});
            if (d.shift != 0) return {};
            if (source->type == ZYDIS_OPERAND_TYPE_REGISTER)
                return replaced(register_value(j, source->reg.value, state, depth + 1));
            if (source->type == ZYDIS_OPERAND_TYPE_MEMORY && source->mem.type == ZYDIS_MEMOP_TYPE_MEM)
                return replaced(slot_value(j, slot_of(x, *source), state, depth + 1));
            return {};
        case ZYDIS_MNEMONIC_OR:
        case ZYDIS_MNEMONIC_AND:
            if (!from_immediate) return {};
            return apply(register_value(j, whole, state, depth + 1), x.info.mnemonic, shifted(source->imm.value.u),
                         d.mask);
        default: return {};
        }
    }

    const X86Decoder& decoder_;
    std::span<const Instruction> code_;
    ConstantReader constants_;
    mutable std::uint64_t origin_ = 0;
};

// The stores whose slot a load of this kind puts back.
bool saves_for(WriterKind load, ZydisMnemonic m) {
    switch (load) {
    case WriterKind::Fldcw: return m == ZYDIS_MNEMONIC_FNSTCW;
    case WriterKind::Ldmxcsr: return m == ZYDIS_MNEMONIC_STMXCSR || m == ZYDIS_MNEMONIC_VSTMXCSR;
    case WriterKind::Fldenv: return m == ZYDIS_MNEMONIC_FNSTENV;
    case WriterKind::Frstor: return m == ZYDIS_MNEMONIC_FNSAVE;
    case WriterKind::Fxrstor: return m == ZYDIS_MNEMONIC_FXSAVE || m == ZYDIS_MNEMONIC_FXSAVE64;
    case WriterKind::Xrstor: return is_xsave(m);
    default: return false;
    }
}

// The target of a direct jump.
std::optional<std::uint64_t> jump_target(const Instruction& x) {
    const ZydisInstructionCategory c = x.info.meta.category;
    if ((c != ZYDIS_CATEGORY_UNCOND_BR && c != ZYDIS_CATEGORY_COND_BR) || x.info.operand_count_visible < 1 ||
        x.operands[0].type != ZYDIS_OPERAND_TYPE_IMMEDIATE)
        return std::nullopt;
    ZyanU64 target = 0;
    if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&x.info, x.operands.data(), x.address, &target))) return std::nullopt;
    return target;
}

// Whether what `slot` holds at code[at] comes from code[from] by the way
// the code shows: in a straight line (forward jumps within it aside),
// without its address taken between, nor before where a call comes between
// (the callee could store through it); with no jump from before into it,
// which would pass over code[from]; and where a jump from after comes back
// into it, with nothing after that stores where the slot is. `code` is the
// whole function; its jumps through a table are not followed.
bool came_straight(const Reader& r, std::span<const Instruction> code, std::size_t from, std::size_t at,
                   const Slot& slot) {
    bool call_between = false;
    for (std::size_t j = from + 1; j < at; ++j) {
        if (Reader::leaves_stretch(code[j], code, at) || r.takes_address_of(code[j], slot)) return false;
        call_between = call_between || Reader::is_call(code[j]);
    }
    if (call_between)
        for (std::size_t k = 0; k < from; ++k)
            if (r.takes_address_of(code[k], slot)) return false;
    const std::uint64_t low = code[from].address;
    const std::uint64_t high = code[at].address;
    bool back_into = false;
    for (std::size_t k = 0; k < code.size(); ++k) {
        if (k >= from && k <= at) continue;
        const std::optional<std::uint64_t> t = jump_target(code[k]);
        if (!t || *t <= low || *t > high) continue;
        if (k < from) return false;
        back_into = true;
    }
    if (back_into)
        for (std::size_t k = at + 1; k < code.size(); ++k)
            if (const std::optional<Slot> w = written_memory(code[k]); w && r.may_alias(*w, slot)) return false;
    return true;
}

// The save whose slot code[at] loads back: the nearest store of the kind to
// the same operand before it, with nothing between that changes the
// operand's registers or stores where it may land, reached as
// came_straight() says.
void find_save(const Reader& r, std::span<const Instruction> code, std::size_t at, WriterKind kind,
               WriterFacts& facts) {
    const std::optional<Slot> slot = accessed_memory(code[at]);
    if (!slot) return;
    bool writer_between = false;
    for (std::size_t j = at; j-- > 0;) {
        const Instruction& x = code[j];
        if (saves_for(kind, x.info.mnemonic)) {
            const std::optional<Slot> saved = written_memory(x);
            if (saved && saved->same_place(*slot)) {
                if (!came_straight(r, code, j, at, *slot)) return;
                facts.loads_save_from = x.address;
                // An fnstenv or fnsave is itself a writer (it masks, it
                // resets): what the load puts back undoes it.
                facts.restores_own_save = !writer_between && !writer_kind(x.info.mnemonic);
                return;
            }
        }
        if (r.changes_registers_of(x, *slot)) return;
        if (const std::optional<Slot> w = written_memory(x); w && r.may_alias(*w, *slot)) return;
        writer_between = writer_between || writer_kind(x.info.mnemonic).has_value();
    }
}

}  // namespace

std::optional<WriterKind> writer_kind(ZydisMnemonic mnemonic) {
    switch (mnemonic) {
    case ZYDIS_MNEMONIC_LDMXCSR:
    case ZYDIS_MNEMONIC_VLDMXCSR: return WriterKind::Ldmxcsr;
    case ZYDIS_MNEMONIC_FLDCW: return WriterKind::Fldcw;
    case ZYDIS_MNEMONIC_FLDENV: return WriterKind::Fldenv;
    case ZYDIS_MNEMONIC_FNSTENV: return WriterKind::Fnstenv;
    case ZYDIS_MNEMONIC_FRSTOR: return WriterKind::Frstor;
    case ZYDIS_MNEMONIC_FNSAVE: return WriterKind::Fnsave;
    case ZYDIS_MNEMONIC_FNINIT: return WriterKind::Fninit;
    case ZYDIS_MNEMONIC_FXRSTOR:
    case ZYDIS_MNEMONIC_FXRSTOR64: return WriterKind::Fxrstor;
    case ZYDIS_MNEMONIC_XRSTOR:
    case ZYDIS_MNEMONIC_XRSTOR64:
    case ZYDIS_MNEMONIC_XRSTORS:
    case ZYDIS_MNEMONIC_XRSTORS64: return WriterKind::Xrstor;
    default: return std::nullopt;
    }
}

bool writes_x87_control(WriterKind kind) { return kind != WriterKind::Ldmxcsr; }
bool writes_mxcsr(WriterKind kind) {
    return kind == WriterKind::Ldmxcsr || kind == WriterKind::Fxrstor || kind == WriterKind::Xrstor;
}

bool writes_what_was_there(WriterKind kind, const WriteEffect& effect) {
    const std::uint32_t control = kind == WriterKind::Ldmxcsr ? kMxcsrControlBits : kX87ControlBits;
    return effect.known && (effect.keep & control) == control && (effect.set & control) == 0;
}

WriterFacts analyse_writer(const X86Decoder& decoder, std::span<const Instruction> code, std::size_t at,
                           const ConstantReader& constants) {
    WriterFacts facts;
    const std::optional<WriterKind> kind = writer_kind(code[at].info.mnemonic);
    if (!kind) return facts;
    const Reader r(decoder, code, constants);
    find_save(r, code, at, *kind, facts);
    switch (*kind) {
    case WriterKind::Fninit:
    case WriterKind::Fnsave: facts.effect = {true, 0, core::x87::kResetControlWord}; break;
    case WriterKind::Fnstenv: facts.effect = {true, 0xFFFFU & ~0x3FU, 0x3FU}; break;
    case WriterKind::Fldcw:
    case WriterKind::Ldmxcsr:
    case WriterKind::Fldenv:
    case WriterKind::Frstor: {
        // The control word is the first field of an environment and of a
        // saved x87 state.
        std::optional<Slot> slot = accessed_memory(code[at]);
        if (!slot) break;
        const State state = *kind == WriterKind::Ldmxcsr ? State::Mxcsr : State::X87Control;
        slot->size = state == State::Mxcsr ? 4 : 2;
        facts.effect = r.slot_value(at, *slot, state, 0);
        // A slot changed since its save only outside the control bits (an
        // environment whose flags were cleared or raised) puts back the
        // control bits as saved.
        if (facts.loads_save_from == 0 && writes_what_was_there(*kind, facts.effect))
            for (std::size_t from = 0; from < at; ++from)
                if (code[from].address == r.origin() && came_straight(r, code, from, at, *slot))
                    facts.loads_save_from = r.origin();
        break;
    }
    case WriterKind::Fxrstor:
    case WriterKind::Xrstor: break;
    }
    return facts;
}

bool is_fast_math_start(const X86Decoder& decoder, std::span<const Instruction> function,
                        const ConstantReader& constants) {
    const Reader r(decoder, function, constants);
    bool any = false;
    for (std::size_t i = 0; i < function.size(); ++i) {
        const Instruction& x = function[i];
        if (Reader::is_call(x) || is_system_call(decoder, x) || x.info.meta.category == ZYDIS_CATEGORY_INTERRUPT ||
            x.info.meta.category == ZYDIS_CATEGORY_SYSCALL)
            return false;
        if (const std::optional<Slot> w = written_memory(x); w && !r.stack_based(*w)) return false;
        const std::optional<WriterKind> kind = writer_kind(x.info.mnemonic);
        if (!kind) continue;
        if (*kind != WriterKind::Ldmxcsr) return false;
        const WriteEffect e = analyse_writer(decoder, function, i, constants).effect;
        if (!e.known || e.set != kFtzDaz || ((e.keep | kFtzDaz) & 0xFFFFU) != 0xFFFFU) return false;
        any = true;
    }
    return any;
}

bool is_system_call(const X86Decoder& decoder, const Instruction& instruction) {
    const Instruction& x = instruction;
    if (decoder.mode() == ZYDIS_MACHINE_MODE_LONG_64) return x.info.mnemonic == ZYDIS_MNEMONIC_SYSCALL;
    if (x.info.mnemonic == ZYDIS_MNEMONIC_INT)
        return x.info.operand_count_visible >= 1 && x.operands[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
               x.operands[0].imm.value.u == 0x80;
    if (x.info.mnemonic != ZYDIS_MNEMONIC_CALL || x.info.operand_count_visible < 1) return false;
    const ZydisDecodedOperand& target = x.operands[0];
    return target.type == ZYDIS_OPERAND_TYPE_MEMORY && target.mem.segment == ZYDIS_REGISTER_GS &&
           target.mem.base == ZYDIS_REGISTER_NONE && target.mem.index == ZYDIS_REGISTER_NONE &&
           target.mem.disp.value == 0x10;
}

std::optional<int> system_call_number(const X86Decoder& decoder, std::span<const Instruction> code, std::size_t at,
                                      const ConstantReader& code_bytes) {
    const Reader r(decoder, code, code_bytes);
    const ZydisRegister accumulator = decoder.accumulator();
    for (std::size_t j = at; j-- > 0;) {
        const Instruction& x = code[j];
        if (!r.changes_register(x, accumulator)) continue;
        if (x.info.mnemonic != ZYDIS_MNEMONIC_MOV || x.info.operand_count_visible < 2) return std::nullopt;
        const ZydisDecodedOperand& d = x.operands[0];
        const ZydisDecodedOperand& s = x.operands[1];
        if (d.type != ZYDIS_OPERAND_TYPE_REGISTER || d.size < 32 || s.type != ZYDIS_OPERAND_TYPE_IMMEDIATE)
            return std::nullopt;
        return static_cast<int>(s.imm.value.s);
    }
    return std::nullopt;
}

}  // namespace watch
