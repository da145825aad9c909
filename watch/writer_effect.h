// How the tracer takes a thread past a writer of the float control state in
// one stop: for fldcw, ldmxcsr and vldmxcsr (nearly every writer reached) it
// computes the instruction's memory operand, reads it and loads the value
// itself, exactly as the unit would; every other writer, and any of these
// whose load would fault on the unit, is stepped for real. Pure: the
// registers and memory come in as values, so that a table tests it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "watch/code_map.h"

namespace watch {

enum class LoadTarget : std::uint8_t { ControlWord, Mxcsr };

// The load a writer makes, found from its bytes and the thread's registers.
struct PlannedLoad {
    LoadTarget target = LoadTarget::ControlWord;
    std::uint64_t operand = 0;  // the memory operand's address
    std::size_t size = 0;       // 2 or 4 bytes
    std::uint64_t next = 0;     // the address after the instruction
};

// The value of a general register by Zydis's number (ZydisRegister);
// nullopt for one the caller cannot give (a segment base it cannot read).
using RegisterValue = std::function<std::optional<std::uint64_t>(int zydis_register)>;

// A Zydis register as the tracer reads it: a general register by its DWARF
// number in `elf_class` (of which the low `bits` count), or the base of fs
// or gs. dwarf -1 for any other.
struct RegisterRef {
    int dwarf = -1;
    unsigned bits = 64;
    bool segment = false;
    bool gs = false;
};
RegisterRef register_ref(int zydis_register, ElfClass elf_class);

// nullopt: the tracer must step it (another kind of writer, bytes that are
// not one of these, or an operand whose address it cannot compute).
std::optional<PlannedLoad> plan_load(const std::vector<unsigned char>& bytes, ElfClass elf_class, std::uint64_t address,
                                     const RegisterValue& registers);

// How the tracer passes the loader's event function (_dl_debug_state, an
// empty function) without stepping it: a return it makes itself, or an
// instruction without effect (endbr64, a nop) it skips. nullopt: step it.
struct Passing {
    bool returns = false;  // pop the return address; else go on at `next`
    std::uint64_t next = 0;
};
std::optional<Passing> plan_passing(const std::vector<unsigned char>& bytes, ElfClass elf_class, std::uint64_t address);

// The unit's state before the load, as the FXSAVE area holds it.
struct UnitBefore {
    std::uint16_t control_word = 0;
    std::uint16_t status_word = 0;
    std::uint32_t mxcsr = 0;
    std::uint32_t mxcsr_mask = 0;
};

// What the unit holds after the load: nullopt where the instruction would
// fault instead (an ldmxcsr of a reserved bit, an fldcw while an unmasked
// x87 exception is pending), which the tracer leaves to the unit. With
// `restore` the control bits stay as they were; MXCSR's flags are the
// loaded value's, as the instruction leaves them.
struct UnitAfter {
    std::uint16_t control_word = 0;
    std::uint32_t mxcsr = 0;
};
std::optional<UnitAfter> load_effect(LoadTarget target, std::uint32_t value, const UnitBefore& before, bool restore);

}  // namespace watch
