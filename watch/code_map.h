// What an object file's code can do to the float unit's control state,
// read from the file alone: every instruction that can write it, the
// object's init functions, and the system calls the tracer must see coming.
// It knows files, not processes: every address here is the file's own
// (link-time) virtual address, to which a process adds the object's bias.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace watch {

enum class ElfClass : std::uint8_t { Elf32, Elf64 };

// The instructions that can write the x87 control word or MXCSR's control
// bits.
enum class WriterKind : std::uint8_t {
    Ldmxcsr,  // ldmxcsr m32, vldmxcsr m32: MXCSR
    Fldcw,    // fldcw m16: the x87 control word
    Fldenv,   // fldenv m14/m28: the x87 environment, control word included
    Fnstenv,  // fnstenv/fstenv: stores the x87 environment, then masks every x87 exception
    Frstor,   // frstor m94/m108: the x87 state
    Fnsave,   // fnsave/fsave: stores the x87 state, then resets the unit as fninit does
    Fninit,   // fninit/finit: the x87 unit reset, control word 0x037F
    Fxrstor,  // fxrstor/fxrstor64 m512: the x87 and SSE state, MXCSR included
    Xrstor,   // xrstor, xrstors (and their 64 forms): the XSAVE components asked for
};

// The mnemonic a report names a writer of that kind by.
constexpr const char* writer_mnemonic(WriterKind kind) {
    constexpr const char* kMnemonics[] = {"ldmxcsr", "fldcw",  "fldenv",  "fnstenv", "frstor",
                                          "fnsave",  "fninit", "fxrstor", "xrstor"};
    return kMnemonics[static_cast<unsigned>(kind)];
}
static_assert(writer_mnemonic(WriterKind::Xrstor)[0] == 'x', "a mnemonic for every kind, in order");

// What a writer loads into the control bits it writes (the x87 control word
// for the x87 kinds, MXCSR for Ldmxcsr), where the code before it in its
// function shows it: (the state in force before it & keep) | set. A value
// made from a constant has keep 0; MXCSR |= FTZ|DAZ is keep ~0x8040, set
// 0x8040.
struct WriteEffect {
    bool known = false;
    std::uint32_t keep = 0;
    std::uint32_t set = 0;
};

struct Writer {
    std::uint64_t address = 0;  // of the instruction (its first prefix byte)
    std::uint8_t length = 0;    // in bytes, prefixes included
    WriterKind kind = WriterKind::Ldmxcsr;
    // The start of the function that holds it (function_bounds.h): for code
    // past what the call frame information covers, that of the function
    // before it, which its decoding starts from.
    std::uint64_t function = 0;
    // It loads a slot that the same function stored earlier (fnstcw … fldcw,
    // stmxcsr … ldmxcsr, xsave … xrstor of the same memory operand), with no
    // other writer between the two and the operand's registers unchanged:
    // what it loads is what was in force at the store. The loader's
    // lazy-binding trampoline is such a pair around the call that resolves a
    // symbol.
    bool restores_own_save = false;
    // The store (fnstcw, stmxcsr, fnstenv, fnsave, fxsave, xsave*) earlier
    // in its function whose saved control bits it loads back as they were
    // saved: the slot unchanged, with the operand's registers unchanged, or
    // changed only outside the control bits (feclearexcept clears the flags
    // of an fnstenv'd environment and loads it back); 0 where none. Other
    // writers may come between (set, compute, put back: libm's rounding
    // helpers), so it may undo a change of its own function;
    // restores_own_save is the case where it cannot.
    std::uint64_t loads_save_from = 0;
    WriteEffect effect;
    // The canonical frame address (CFA) at the instruction: the stack
    // pointer before the call that entered its function, which tells one
    // invocation's frame from another's. By the rule of the object's call
    // frame information there: DWARF register cfa_register plus cfa_offset;
    // cfa_register -1 where there is no rule there or it is not a register
    // plus an offset (an expression), and the frame is left to the unwinder.
    std::int16_t cfa_register = -1;
    std::int64_t cfa_offset = 0;
    // The function that holds it is the compiler's fast-math start-up code:
    // it does nothing but MXCSR |= FTZ|DAZ (GCC's crtfastmath.o: stmxcsr, or
    // of 0x8040, ldmxcsr on x86-64; on i386 the MXCSR of an fxsave with FTZ
    // and DAZ or'ed in, in the function its init function calls).
    bool fast_math_start = false;
};

// A system call whose number is set by an immediate before it in the same
// function: the ones the tracer must see before they run (execve and
// execveat, ptrace, clone and clone3, fork and vfork), by the number of the
// object's own class.
struct SyscallSite {
    std::uint64_t address = 0;  // of the syscall, int 0x80 or call *%gs:0x10
    std::uint8_t length = 0;
    int number = 0;
};

struct CodeMap {
    ElfClass elf_class = ElfClass::Elf64;
    std::string build_id;  // lower-case hex; empty where the file has none
    // Every writer found, by address.
    std::vector<Writer> writers;
    // The init functions in the order the loader runs them: DT_PREINIT_ARRAY
    // (an executable's), DT_INIT, DT_INIT_ARRAY, their relocations applied.
    std::vector<std::uint64_t> init_functions;
    std::vector<SyscallSite> syscalls;
    // The C library's float-state setters among the object's imports
    // (fesetround, fesetenv, feupdateenv, feenableexcept, fedisableexcept,
    // fesetmode), by name, sorted: what it can change through a call rather
    // than by an instruction of its own.
    std::vector<std::string> setter_imports;
    std::uint64_t code_bytes = 0;     // of executable sections
    std::uint64_t decoded_bytes = 0;  // of them, the bytes decoded to find the writers
};

// Why a file has no map.
enum class MapProblem : std::uint8_t {
    None,
    Unreadable,    // it could not be opened or read (error says why)
    NotElf,        // it is not an ELF file
    NotX86Object,  // an ELF file, but not an x86-64 or i386 executable or shared object
};

struct MapResult {
    std::shared_ptr<const CodeMap> map;  // null where the file could not be read as an x86 ELF object
    std::string error;                   // why not
    MapProblem problem = MapProblem::None;
};

// The code map of the object file at `path`: from the cache where it holds
// one for this very file (its build-id, size and modification time), else
// decoded and then kept there. A cache that cannot be read or written, or
// that holds garbage, costs time, never a wrong map.
MapResult map_code(const std::string& path);

// The same for several files at once, decoded on every core; the results in
// the order of `paths`.
std::vector<MapResult> map_code(const std::vector<std::string>& paths);

// How map_code works, for a caller that must choose (the benchmark, which
// times the decoder alone on one core and without the cache).
struct MapOptions {
    unsigned threads = 0;  // 0: one for each core this process may run on
    bool use_cache = true;
};
// `sizes`: the files' sizes in the order of the paths, where the caller has
// them (a walk of a tree reads them): the largest files are begun first, so
// that the threads do not wait at the end for one begun last. Empty: in the
// order of the paths.
// `then`, where given, is called with each file's index in the paths and
// its result as soon as that is made, on the thread that made it, before
// map_code returns: what a caller does with one map (a scan's look at an
// object) is then done side by side with the decoding of the others. It is
// called from several threads at once, for different files.
using MapDone = std::function<void(std::size_t, const MapResult&)>;
std::vector<MapResult> map_code(const std::vector<std::string>& paths, const MapOptions& options,
                                const std::vector<std::uint64_t>& sizes = {}, const MapDone& then = {});

}  // namespace watch
