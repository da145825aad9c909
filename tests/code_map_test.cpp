// The code map, as the tracer meets it (map_code on real files: this
// machine's C library and loader of both classes, the fixtures' init
// functions, large objects split across threads), and the tables of its
// parts: the byte scan, the reading of a function's writers and system
// calls, the cache entries, what the scan says of a function. The
// expectations come from objdump and readelf, from <asm/unistd_*.h>, and
// from code assembled by hand (its listing beside it).
//
// The system call numbers are read from the kernel's headers of each class
// (asm/unistd_64.h, asm/unistd_32.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/binutils_reading.h"
#include "tests/harness.h"
#include "watch/candidate_scan.h"
#include "watch/chain_trace.h"
#include "watch/code_map.h"
#include "watch/code_map_cache.h"
#include "watch/elf_file.h"
#include "watch/function_scan.h"
#include "watch/instruction_chain.h"
#include "watch/scan_object.h"
#include "watch/scan_report.h"
#include "watch/writer_analysis.h"
#include "watch/x86_decoder.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(const std::string& hex) {
    std::vector<std::uint8_t> out;
    std::istringstream in(hex);
    for (std::string b; in >> b;) out.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
    return out;
}

// Each test's cache in a folder of its own, never the user's.
class CodeMap : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(setenv("XDG_CACHE_HOME", cache_.path("c").c_str(), 1), 0); }
    void TearDown() override { unsetenv("XDG_CACHE_HOME"); }
    harness::TempDir cache_;
};

// ---- The byte scan ----

// As objdump -D -b binary -m i386:x86-64 lists these bytes:
//    0: 0f ae 54 24 fc        ldmxcsr -0x4(%rsp)
//    5: 0f ae e8              lfence
//    8: 0f ae 5c 24 fc        stmxcsr -0x4(%rsp)
//    d: d9 7c 24 06           fnstcw 0x6(%rsp)
//   11: d9 6c 24 06           fldcw  0x6(%rsp)
//   15: db e3                 fninit
//   17: c5 f8 ae 54 24 fc     vldmxcsr -0x4(%rsp)
//   1d: c4 e1 78 ae 54 24 fc  vldmxcsr -0x4(%rsp)
//   24: 0f 05                 syscall
//   26: cd 80                 int $0x80
//   28: 65 ff 15 10 00 00 00  call *%gs:0x10 (in 32-bit code)
//   2f: 0f c7 5c 24 40        xrstors 0x40(%rsp)
//   34: 48 0f ae 4c 24 40     fxrstor64 0x40(%rsp)
//   3a: dd 74 24 08           fnsave 0x8(%rsp)
//   3e: dd 64 24 08           frstor 0x8(%rsp)
//   42: d9 34 24              fnstenv (%rsp)
//   45: d9 24 24              fldenv (%rsp)
const std::string kOpcodes =
    "0f ae 54 24 fc 0f ae e8 0f ae 5c 24 fc d9 7c 24 06 d9 6c 24 06 db e3 c5 f8 ae 54 24 fc c4 e1 78 ae 54 24 fc "
    "0f 05 cd 80 65 ff 15 10 00 00 00 0f c7 5c 24 40 48 0f ae 4c 24 40 dd 74 24 08 dd 64 24 08 d9 34 24 d9 24 24";

std::vector<std::pair<std::uint64_t, char>> scanned(const std::vector<std::uint8_t>& code, bool code32) {
    std::vector<std::pair<std::uint64_t, char>> out;
    for (const watch::Candidate& c : watch::find_candidates(code, code32))
        out.emplace_back(c.offset, c.kind == watch::CandidateKind::Writer ? 'w' : 's');
    return out;
}

TEST(CandidateScan, FindsEveryWriterOpcodeAndTheSystemCallsOfTheClass) {
    const std::vector<std::uint8_t> code = bytes(kOpcodes);
    // Not lfence (mod 3), stmxcsr (/3) or fnstcw (/7); the REX prefix before
    // fxrstor64's opcode is not where the candidate is.
    const std::vector<std::pair<std::uint64_t, char>> writers{{0x00, 'w'}, {0x11, 'w'}, {0x15, 'w'}, {0x17, 'w'},
                                                              {0x1d, 'w'}, {0x2f, 'w'}, {0x35, 'w'}, {0x3a, 'w'},
                                                              {0x3e, 'w'}, {0x42, 'w'}, {0x45, 'w'}};
    std::vector<std::pair<std::uint64_t, char>> x86_64 = writers;
    x86_64.emplace_back(0x24, 's');
    std::sort(x86_64.begin(), x86_64.end());
    EXPECT_EQ(scanned(code, false), x86_64);
    std::vector<std::pair<std::uint64_t, char>> i386 = writers;
    i386.emplace_back(0x26, 's');
    i386.emplace_back(0x28, 's');
    std::sort(i386.begin(), i386.end());
    EXPECT_EQ(scanned(code, true), i386);
}

// The scan takes sixteen bytes at a time: a pattern across two of them, one
// in the last bytes, and one cut short at the end.
TEST(CandidateScan, FindsPatternsAcrossItsBlocksAndAtTheEnd) {
    for (const std::size_t at : {0U, 14U, 15U, 16U, 31U, 33U}) {
        std::vector<std::uint8_t> code(at, 0x90);
        for (const std::uint8_t b : bytes("0f ae 54 24 fc")) code.push_back(b);
        code.resize(std::max<std::size_t>(code.size(), 40), 0x90);
        EXPECT_EQ(scanned(code, false), (std::vector<std::pair<std::uint64_t, char>>{{at, 'w'}})) << at;
    }
    EXPECT_TRUE(scanned(bytes("90 90 0f ae"), false).empty());
    EXPECT_TRUE(scanned(bytes("90 65 ff 15 10 00 00"), true).empty());
    EXPECT_EQ(scanned(bytes("90 90 db e3"), false), (std::vector<std::pair<std::uint64_t, char>>{{2, 'w'}}));
}

// The scan judges blocks of bytes at once, and the bytes a block leaves one
// at a time: a run of fewer than sixteen bytes is judged byte by byte
// alone. So every opcode byte a candidate can begin with, before every
// second byte and a few tails (ModRMs that name memory or not, the AE of a
// VEX form one or two bytes on), is found in a long run, at any place in
// its blocks, just where the byte-by-byte judgement finds it.
TEST(CandidateScan, BlocksFindWhatTheBytesOneByOneFind) {
    for (const bool code32 : {false, true})
        for (const unsigned first : {0x0FU, 0xC4U, 0xC5U, 0xD9U, 0xDBU, 0xDDU, 0xCDU, 0x65U})
            for (unsigned second = 0; second < 256; ++second)
                for (const char* tail : {"ae 54 24", "54 ae 54", "ae ae ae", "15 10 00"}) {
                    std::vector<std::uint8_t> alone{static_cast<std::uint8_t>(first),
                                                    static_cast<std::uint8_t>(second)};
                    for (const std::uint8_t b : bytes(tail)) alone.push_back(b);
                    alone.resize(16, 0x90);
                    const std::vector<std::pair<std::uint64_t, char>> expected = scanned(alone, code32);
                    for (const std::size_t at : {0U, 15U, 30U, 61U}) {
                        std::vector<std::uint8_t> run(at, 0x90);
                        run.insert(run.end(), alone.begin(), alone.end());
                        run.resize(at + 80, 0x90);
                        std::vector<std::pair<std::uint64_t, char>> found = scanned(run, code32);
                        for (auto& [offset, kind] : found) offset -= at;
                        ASSERT_EQ(found, expected) << std::hex << first << " " << second << " " << tail << " at "
                                                   << std::dec << at << (code32 ? " (i386)" : "");
                    }
                }
}

// ---- One function's writers and system calls ----

// A function's bytes decoded at kBase; its instructions named by their
// offsets, as the listings beside them give them.
constexpr std::uint64_t kBase = 0x1000;

struct Function {
    std::vector<std::uint8_t> bytes_of;
    watch::X86Decoder decoder;
    std::vector<watch::Instruction> code;

    Function(const std::string& hex, bool code32)
        : bytes_of(bytes(hex)),
          decoder(code32),
          code(watch::decode_run(decoder, bytes_of, kBase, kBase, kBase + bytes_of.size(), kBase + bytes_of.size())) {}

    std::size_t at(std::uint64_t offset) const {
        for (std::size_t i = 0; i < code.size(); ++i)
            if (code[i].address == kBase + offset) return i;
        ADD_FAILURE() << "no instruction at " << offset;
        return 0;
    }
    watch::WriterFacts facts(std::uint64_t offset, const watch::ConstantReader& constants = nullptr) const {
        return watch::analyse_writer(decoder, code, at(offset), constants);
    }
    // Its own bytes, as the object's code.
    watch::ConstantReader reader() const {
        return [this](std::uint64_t address, void* into, std::size_t size) {
            if (address < kBase || address - kBase + size > bytes_of.size()) return false;
            std::memcpy(into, bytes_of.data() + (address - kBase), size);
            return true;
        };
    }
};

// The functions as `as --64` assembled them and objdump -d lists them.
//
// precision53:  0 d9 7c 24 fe fnstcw -0x2(%rsp); 4 0f b7 44 24 fe movzwl -0x2(%rsp),%eax;
//               9 80 e4 fc and $0xfc,%ah; c 80 cc 02 or $0x2,%ah; f 66 89 44 24 fc mov %ax,-0x4(%rsp);
//               14 d9 6c 24 fc fldcw -0x4(%rsp); 18 c3 ret
const std::string kPrecision53 = "d9 7c 24 fe 0f b7 44 24 fe 80 e4 fc 80 cc 02 66 89 44 24 fc d9 6c 24 fc c3";
// helper (libm's rounding down): 0 fnstcw 0xe(%rsp); 4 movzwl 0xe(%rsp),%eax; 9 and $0xf3,%ah;
//               c or $0x4,%ah; f mov %ax,0xc(%rsp); 14 fldcw 0xc(%rsp); 18 frndint; 1a fldcw 0xe(%rsp); 1e ret
const std::string kRoundingHelper =
    "d9 7c 24 0e 0f b7 44 24 0e 80 e4 f3 80 cc 04 66 89 44 24 0c d9 6c 24 0c d9 fc d9 6c 24 0e c3";
// trampoline (the loader's lazy binding): 0 0f c7 64 24 40 xsavec 0x40(%rsp); 5 48 8b 73 10 mov 0x10(%rbx),%rsi;
//               9 e8 00 00 00 00 call; e 49 89 c3 mov %rax,%r11; 11 b8 ee 00 00 00 mov $0xee,%eax;
//               16 31 d2 xor %edx,%edx; 18 0f ae 6c 24 40 xrstor 0x40(%rsp); 1d c3 ret
const std::string kTrampoline =
    "0f c7 64 24 40 48 8b 73 10 e8 00 00 00 00 49 89 c3 b8 ee 00 00 00 31 d2 0f ae 6c 24 40 c3";

TEST(WriterAnalysis, WhatAWriteLoadsWhereTheCodeShowsIt) {
    struct Case {
        const char* name;
        std::string code;
        std::uint64_t writer;
        watch::WriteEffect effect;
    };
    const Case cases[] = {
        {"precision 53", kPrecision53, 0x14, {true, 0xFCFF, 0x0200}},
        {"rounding down", kRoundingHelper, 0x14, {true, 0xF3FF, 0x0400}},
        // crtfastmath.o of Debian's gcc 12, x86-64: endbr64; stmxcsr -0x4(%rsp); orl $0x8040,-0x4(%rsp);
        // 11 ldmxcsr -0x4(%rsp); ret
        {"fast math",
         "f3 0f 1e fa 0f ae 5c 24 fc 81 4c 24 fc 40 80 00 00 0f ae 54 24 fc c3",
         0x11,
         {true, ~0x8040U, 0x8040}},
        // clang's FTZ: 0 movl $0x0,-0x4(%rsp); 8 stmxcsr -0x4(%rsp); d orb $0x80,-0x3(%rsp);
        // 12 ldmxcsr -0x4(%rsp); ret
        {"a byte or'ed in",
         "c7 44 24 fc 00 00 00 00 0f ae 5c 24 fc 80 4c 24 fd 80 0f ae 54 24 fc c3",
         0x12,
         {true, ~0x8000U, 0x8000}},
        // 0 movw $0x27f,-0x2(%rsp); 7 fldcw -0x2(%rsp); ret
        {"a word stored", "66 c7 44 24 fe 7f 02 d9 6c 24 fe c3", 0x7, {true, 0, 0x027F}},
        // fninit; ret
        {"reset", "db e3 c3", 0, {true, 0, 0x037F}},
        // fnstenv (%rsp): it masks every exception
        {"environment stored", "d9 34 24 d9 24 24 c3", 0, {true, 0xFFC0, 0x003F}},
        // 0 fnstcw 0xe(%rsp); 4 add $0x8,%rsp; 8 fldcw 0xe(%rsp): the slot is not the one saved
        {"stack moved", "d9 7c 24 0e 48 83 c4 08 d9 6c 24 0e c3", 0x8, {}},
    };
    for (const Case& c : cases) {
        const Function f(c.code, false);
        const watch::WriteEffect e = f.facts(c.writer).effect;
        EXPECT_EQ(e.known, c.effect.known) << c.name;
        EXPECT_EQ(e.keep & 0xFFFF, c.effect.keep & 0xFFFF) << c.name;
        EXPECT_EQ(e.set, c.effect.set) << c.name;
    }
}

TEST(WriterAnalysis, AConstantLoadedFromReadOnlyData) {
    // 0 d9 2d 00 01 00 00 fldcw 0x100(%rip): the word 0x106 past the start.
    const Function f("d9 2d 00 01 00 00 c3", false);
    const watch::ConstantReader constants = [](std::uint64_t address, void* into, std::size_t size) {
        if (address != kBase + 0x106 || size != 2) return false;
        const std::uint16_t word = 0x027F;
        std::memcpy(into, &word, 2);
        return true;
    };
    const watch::WriteEffect e = f.facts(0, constants).effect;
    EXPECT_TRUE(e.known);
    EXPECT_EQ(e.keep, 0U);
    EXPECT_EQ(e.set, 0x027FU);
    EXPECT_FALSE(f.facts(0).effect.known);  // where the file has no such constant
}

// Which loads put back a slot the same function saved, and which the
// tracer may pass without a stop (restores_own_save).
TEST(WriterAnalysis, LoadsOfASlotTheFunctionSaved) {
    constexpr std::optional<std::uint64_t> none;
    struct Case {
        const char* name;
        std::string code;
        std::uint64_t writer;
        std::optional<std::uint64_t> save;  // the offset of the save it loads back
        bool restores;
    };
    const Case cases[] = {
        {"the loader's trampoline, a call between", kTrampoline, 0x18, 0x0, true},
        // 0 xsavec 0x40(%rsp); 5 mov %rax,0x48(%rsp); a xrstor 0x40(%rsp): a store into the saved area
        {"a store into the saved area", "0f c7 64 24 40 48 89 44 24 48 0f ae 6c 24 40 c3", 0xa, none, false},
        {"libm's put back, a writer between", kRoundingHelper, 0x1a, 0x0, false},
        // 0 fnstcw 0xe(%rsp); 4 add $0x8,%rsp; 8 fldcw 0xe(%rsp)
        {"the stack pointer moved", "d9 7c 24 0e 48 83 c4 08 d9 6c 24 0e c3", 0x8, none, false},
        // 0 lea 0xe(%rsp),%rdi; 5 fnstcw 0xe(%rsp); 9 call; e fldcw 0xe(%rsp): the callee may store there
        {"the address passed to a call", "48 8d 7c 24 0e d9 7c 24 0e e8 00 00 00 00 d9 6c 24 0e c3", 0xe, none, false},
        // the same without the call
        {"the address taken, no call", "48 8d 7c 24 0e d9 7c 24 0e d9 6c 24 0e c3", 0x9, 0x5, true},
        // 0 fnstcw 0xe(%rsp); 4 fldcw 0xe(%rsp); 8 movw $0x0,0xe(%rsp); f jmp 4: the jump back loads that
        {"a store after the load, a jump back", "d9 7c 24 0e d9 6c 24 0e 66 c7 44 24 0e 00 00 eb f3 c3", 0x4, none,
         false},
        // the same without the jump back
        {"a store after the load", "d9 7c 24 0e d9 6c 24 0e 66 c7 44 24 0e 00 00 c3", 0x4, 0x0, true},
        // 0 je 6; 2 fnstcw 0xe(%rsp); 6 fldcw 0xe(%rsp): a way to the load that passes over the save
        {"a jump from before into it", "74 04 d9 7c 24 0e d9 6c 24 0e c3", 0x6, none, false},
        // 0 fnstcw 0xe(%rsp); 4 jmp 7; 6 nop; 7 fldcw 0xe(%rsp)
        {"a jump forward within", "d9 7c 24 0e eb 01 90 d9 6c 24 0e c3", 0x7, 0x0, true},
        // 0 fnstcw 0xe(%rsp); 4 jmp a (past the load); 6 fldcw 0xe(%rsp); a ret
        {"a jump past the load", "d9 7c 24 0e eb 04 d9 6c 24 0e c3", 0x6, none, false},
        // 0 fnstenv (%rsp); 3 fldenv (%rsp): it undoes the masking of the fnstenv
        {"an environment put back", "d9 34 24 d9 24 24 c3", 0x3, 0x0, false},
        // 0 fnstenv -0x20(%rsp); 4 andw $0xffc0,-0x1c(%rsp) (its flags); a fldenv -0x20(%rsp)
        {"flags cleared in between", "d9 74 24 e0 66 83 64 24 e4 c0 d9 64 24 e0 c3", 0xa, 0x0, false},
    };
    for (const Case& c : cases) {
        const watch::WriterFacts facts = Function(c.code, false).facts(c.writer);
        EXPECT_EQ(facts.loads_save_from, c.save ? kBase + *c.save : 0U) << c.name;
        EXPECT_EQ(facts.restores_own_save, c.restores) << c.name;
    }
}

TEST(WriterAnalysis, TheFastMathStartUpCodeOfBothClasses) {
    const Function x86_64("f3 0f 1e fa 0f ae 5c 24 fc 81 4c 24 fc 40 80 00 00 0f ae 54 24 fc c3", false);
    EXPECT_TRUE(watch::is_fast_math_start(x86_64.decoder, x86_64.code, nullptr));
    // crtfastmath.o of Debian's gcc 12, i386, set_fast_math_sse as objdump lists it: the MXCSR from an
    // fxsave (whose mask says whether DAZ exists), FTZ or'ed in, DAZ where it does, ldmxcsr at 0x35.
    const std::string i386 =
        "55 89 e5 83 e4 f0 81 ec 10 02 00 00 f7 45 08 00 00 00 01 74 27 31 c0 89 44 24 2c 0f ae 44 24 10 8b 44 24 28 "
        "f6 44 24 2c 40 74 03 83 c8 40 80 cc 80 89 44 24 0c 0f ae 54 24 0c c9 c3 0f ae 5c 24 0c 8b 44 24 0c eb e7";
    const Function sse(i386, true);
    EXPECT_TRUE(watch::is_fast_math_start(sse.decoder, sse.code, nullptr));
    const watch::WriteEffect e = sse.facts(0x35).effect;
    EXPECT_EQ(e.set, 0x8040U);
    // Not so: a call in it (e7..), a store to memory outside its frame
    // (ff..), FTZ alone (118..), as `as --64` assembled them.
    for (const char* other : {
             "0f ae 5c 24 fc 81 4c 24 fc 40 80 00 00 e8 00 00 00 00 0f ae 54 24 fc c3",
             "0f ae 5c 24 fc 81 4c 24 fc 40 80 00 00 c7 07 01 00 00 00 0f ae 54 24 fc c3",
             "0f ae 5c 24 fc 81 4c 24 fc 00 80 00 00 0f ae 54 24 fc c3",
             kPrecision53.c_str(),
         }) {
        const Function f(other, false);
        EXPECT_FALSE(watch::is_fast_math_start(f.decoder, f.code, nullptr)) << other;
    }
}

TEST(WriterAnalysis, TheNumberOfASystemCall) {
    struct Case {
        std::string code;
        bool code32;
        std::optional<int> number;
    };
    const Case cases[] = {
        {"b8 3b 00 00 00 0f 05", false, 59},                 // mov $0x3b,%eax; syscall
        {"b8 3b 00 00 00 89 c7 0f 05", false, 59},           // mov %eax,%edi between
        {"48 c7 c0 3b 00 00 00 0f 05", false, 59},           // mov $0x3b,%rax
        {"b8 3b 00 00 00 e8 00 00 00 00 0f 05", false, {}},  // a call between
        {"b8 3b 00 00 00 31 c0 0f 05", false, {}},           // xor %eax,%eax between
        {"0f 05", false, {}},                                // no number
        {"b8 0b 00 00 00 65 ff 15 10 00 00 00", true, 11},   // mov $0xb,%eax; call *%gs:0x10
        {"b8 78 00 00 00 89 19 cd 80", true, 120},           // mov $0x78,%eax; mov %ebx,(%ecx); int $0x80
        // execveat of i386's C library: 0 mov $0x166,%eax; 5 call 0x11 (the PC thunk:
        // 11 mov (%esp),%ebp; 14 ret); a call *%gs:0x10
        {"b8 66 01 00 00 e8 07 00 00 00 65 ff 15 10 00 00 00 8b 2c 24 c3", true, 358},
        // the same thunk loading %eax
        {"b8 66 01 00 00 e8 07 00 00 00 65 ff 15 10 00 00 00 8b 04 24 c3", true, {}},
    };
    for (const Case& c : cases) {
        const Function f(c.code, c.code32);
        // The system call: the last instruction, or the one before the thunk.
        std::size_t at = f.code.size() - 1;
        while (at > 0 && !watch::is_system_call(f.decoder, f.code[at])) --at;
        ASSERT_TRUE(watch::is_system_call(f.decoder, f.code[at])) << c.code;
        EXPECT_EQ(watch::system_call_number(f.decoder, f.code, at, f.reader()), c.number) << c.code;
    }
}

// A candidate inside another instruction's bytes is not a writer; bytes
// past the code known that begin no instruction end the decoding.
TEST(FunctionScan, OnlyInstructionsDecodedFromTheStartAreWriters) {
    const watch::X86Decoder decoder(false);
    // 0 b8 d9 6c 24 06 mov $0x6246cd9,%eax (a fldcw's bytes in it); 5 d9 6c 24 06 fldcw 0x6(%rsp); 9 c3
    const std::vector<std::uint8_t> code = bytes("b8 d9 6c 24 06 d9 6c 24 06 c3");
    watch::FunctionTask task{0x1000, 0x100a, 0x100a, {{0x1001, 0x1000}, {0x1005, 0x1000}}};
    const watch::FunctionFindings found = watch::scan_function(decoder, code, 0x1000, task, false, nullptr);
    ASSERT_EQ(found.writers.size(), 1U);
    EXPECT_EQ(found.writers[0].address, 0x1005U);
    EXPECT_EQ(found.writers[0].length, 4U);
    EXPECT_EQ(found.writers[0].function, 0x1000U);

    // 0 c3 ret; 1 06 (no instruction in 64-bit code); 2 d9 6c 24 06 fldcw: past the known code, data
    const std::vector<std::uint8_t> table = bytes("c3 06 d9 6c 24 06 c3");
    watch::FunctionTask beyond{0x2000, 0x2007, 0x2001, {{0x2002, 0x2000}}};
    EXPECT_TRUE(watch::scan_function(decoder, table, 0x2000, beyond, false, nullptr).writers.empty());
    beyond.known_code_end = 0x2007;  // known to be code: the byte is passed over
    EXPECT_EQ(watch::scan_function(decoder, table, 0x2000, beyond, false, nullptr).writers.size(), 1U);
}

// A function made of instructions far apart from a candidate: `filler`
// instructions (hex, each as objdump lists it) taken in a fixed order that
// does not repeat, `count` of them, then `last`.
struct Assembled {
    std::vector<std::uint8_t> code;
    std::vector<std::uint64_t> starts;  // of each instruction
};

Assembled assemble(const std::vector<std::string>& filler, std::size_t count, const std::vector<std::string>& last) {
    Assembled a;
    std::uint64_t state = 1;
    const auto put = [&a](const std::string& hex) {
        a.starts.push_back(a.code.size());
        for (const std::uint8_t b : bytes(hex)) a.code.push_back(b);
    };
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        put(filler[static_cast<std::size_t>((state >> 33) % filler.size())]);
    }
    for (const std::string& hex : last) put(hex);
    return a;
}

// As objdump -D -b binary -m i386:x86-64 lists them.
const std::vector<std::string> kFiller{
    "48 89 e5",              // mov %rsp,%rbp
    "31 c0",                 // xor %eax,%eax
    "48 83 c4 08",           // add $0x8,%rsp
    "8b 45 f8",              // mov -0x8(%rbp),%eax
    "48 8d 05 10 00 00 00",  // lea 0x10(%rip),%rax
    "0f b6 c0",              // movzbl %al,%eax
    "90",                    // nop
    "e8 00 00 00 00",        // call (the next instruction)
    "89 c7",                 // mov %eax,%edi
    "48 85 c0",              // test %rax,%rax
    "74 05",                 // je (5 bytes on)
};
const std::string kFldcwInAMove = "b8 d9 6c 24 06";  // mov $0x6246cd9,%eax
const std::string kFldcw = "d9 6c 24 06";            // fldcw 0x6(%rsp)

// ---- The chain of instruction starts, from a window ----

TEST(InstructionChain, ChainsFromAWindowMeetWhereTheInstructionsAre) {
    const watch::X86Decoder decoder(false);
    // 100 instructions, then the move that holds a fldcw's bytes and ret.
    const Assembled a = assemble(kFiller, 100, {kFldcwInAMove, "c3"});
    const std::uint64_t move = a.starts[100];
    const watch::InstructionChain chain(decoder, a.code, kBase, kBase + a.code.size(), kBase + a.code.size());
    // Each place in the move and in the instruction before it: the move's
    // start, or that instruction's.
    for (std::uint64_t site = a.starts[99]; site < move + 5; ++site) {
        std::uint64_t decoded = 0;
        const std::optional<std::uint64_t> met = chain.meeting_place(kBase + site - 48, kBase + site, decoded);
        ASSERT_TRUE(met) << site;
        EXPECT_EQ(*met, kBase + (site < move ? a.starts[99] : move)) << site;
        EXPECT_LT(decoded, 48U * 15) << site;
    }
    std::uint64_t decoded = 0;
    // Too near the site for 15 entries before it; past the known code.
    EXPECT_FALSE(chain.meeting_place(kBase + move - 13, kBase + move, decoded));
    const watch::InstructionChain data(decoder, a.code, kBase, kBase + a.code.size(), kBase + move - 49);
    EXPECT_FALSE(data.meeting_place(kBase + move - 48, kBase + move, decoded));
}

// Chains that never meet: add $0x4,%al (04 04) over and over, from the
// even places and from the odd ones.
TEST(InstructionChain, ChainsThatDoNotMeetSayNothing) {
    const watch::X86Decoder decoder(false);
    const std::vector<std::uint8_t> code(400, 0x04);
    const watch::InstructionChain chain(decoder, code, kBase, kBase + code.size(), kBase + code.size());
    std::uint64_t decoded = 0;
    EXPECT_FALSE(chain.meeting_place(kBase + 100, kBase + 300, decoded));
    ZydisDecodedInstruction info;
    const watch::InstructionChain::Step step = chain.step(kBase + 7, info);
    EXPECT_TRUE(step.decoded);
    EXPECT_EQ(step.next, kBase + 9);
}

// A byte that begins no instruction (06) is passed over in known code; past
// it, it ends every chain that steps on it, and the place a window finds
// is that byte.
TEST(InstructionChain, AByteThatBeginsNoInstruction) {
    const watch::X86Decoder decoder(false);
    Assembled a = assemble(kFiller, 60, {"06"});
    const std::uint64_t bad = a.starts.back();
    for (const std::uint8_t b : bytes(kFldcw + " c3")) a.code.push_back(b);
    ZydisDecodedInstruction info;
    const watch::InstructionChain known(decoder, a.code, kBase, kBase + a.code.size(), kBase + a.code.size());
    EXPECT_EQ(known.step(kBase + bad, info).next, kBase + bad + 1);
    const watch::InstructionChain data(decoder, a.code, kBase, kBase + a.code.size(), kBase + bad);
    EXPECT_TRUE(data.step(kBase + bad, info).ends);
    std::uint64_t decoded = 0;
    EXPECT_EQ(data.meeting_place(kBase + bad - 60, kBase + bad + 1, decoded), kBase + bad);
    EXPECT_EQ(known.meeting_place(kBase + bad - 60, kBase + bad + 1, decoded), kBase + bad + 1);
}

// Libm's code: where the chains from the 48 bytes before a place meet, it
// is at the start of the instruction that objdump lists over the place; and
// they nearly always meet.
TEST(InstructionChain, WhereObjdumpListsTheInstructionsOfLibm) {
    const std::string libm = "/lib/x86_64-linux-gnu/libm.so.6";
    if (!fs::exists(libm)) GTEST_SKIP() << "no x86-64 libm";
    watch::MapProblem problem = watch::MapProblem::None;
    std::string error;
    const std::unique_ptr<watch::ElfFile> file = watch::ElfFile::open(libm, problem, error);
    ASSERT_TRUE(file && file->map_image(error)) << error;
    const std::vector<binutils::Instruction> listed = binutils::disassemble(libm);
    const watch::X86Decoder decoder(false);
    std::size_t sites = 0;
    std::size_t met = 0;
    for (std::size_t i = 0; i + 1 < listed.size(); ++i) {
        const binutils::Instruction& x = listed[i];
        const binutils::Instruction& after = listed[i + 1];
        const watch::CodeRange* code = file->code_at(x.address);
        // Within one function as objdump decodes it from its symbol, a
        // window's length on. objdump lists an fwait and the x87
        // instruction after it as one (fstcw is 9b d9 /7); Zydis, as two.
        static const std::set<std::string> kWaitForms{"fstcw", "fstsw", "fstenv", "fsave", "finit", "fclex"};
        if (code == nullptr || after.function_address != x.function_address || x.address < x.function_address + 48 ||
            x.mnemonic == "(bad)" || code->linkage_stubs || kWaitForms.contains(x.mnemonic))
            continue;
        const watch::InstructionChain chain(decoder, code->bytes, code->address, code->end(), code->end());
        for (std::uint64_t site = x.address; site < after.address; site += 3) {
            std::uint64_t decoded = 0;
            const std::optional<std::uint64_t> at = chain.meeting_place(site - 48, site, decoded);
            ++sites;
            if (!at) continue;
            ++met;
            ASSERT_EQ(*at, x.address) << std::hex << site;
        }
    }
    ASSERT_GT(sites, 10000U);
    EXPECT_GT(met, sites * 95 / 100);
}

// A candidate far from the function's start is an instruction where the
// decoding from its start arrives at it, found from a window before it: the
// fldcw, not the bytes of one in a move.
TEST(FunctionScan, FarCandidatesFromAWindowBeforeThem) {
    const watch::X86Decoder decoder(false);
    Assembled a = assemble(kFiller, 150, {kFldcwInAMove});
    const std::uint64_t move = a.starts.back();
    const Assembled rest = assemble(kFiller, 150, {kFldcw, "c3"});
    for (const std::uint64_t s : rest.starts) a.starts.push_back(a.code.size() + s);
    const std::uint64_t fldcw = a.code.size() + rest.starts[150];
    a.code.insert(a.code.end(), rest.code.begin(), rest.code.end());
    const std::uint64_t end = kBase + a.code.size();
    watch::FunctionTask task{kBase, end, end, {{kBase + move + 1, kBase}, {kBase + fldcw, kBase}}};
    const watch::FunctionFindings found = watch::scan_function(decoder, a.code, kBase, task, false, nullptr);
    ASSERT_EQ(found.writers.size(), 1U);
    EXPECT_EQ(found.writers[0].address, kBase + fldcw);
    EXPECT_EQ(found.writers[0].function, kBase);
    // The brief decoding read the windows, and the whole one the function.
    EXPECT_LT(found.decoded_bytes, a.code.size() + std::size_t{2} * 256);

    // From a row of the call frame information just before the fldcw: no
    // window.
    task.candidates[1].boundary = kBase + a.starts[a.starts.size() - 3];
    EXPECT_EQ(watch::scan_function(decoder, a.code, kBase, task, false, nullptr).writers.size(), 1U);
}

// ---- What the scan says of a function ----

watch::Writer writer(std::uint64_t address, watch::WriterKind kind, std::uint64_t save = 0,
                     watch::WriteEffect effect = {true, 0, 0x27F}) {
    watch::Writer w;
    w.address = address;
    w.kind = kind;
    w.loads_save_from = save;
    w.effect = effect;
    return w;
}

TEST(ScanObject, WhatAFunctionsWritersLeave) {
    using watch::Lasting;
    using watch::WriterKind;
    struct Case {
        const char* name;
        std::vector<watch::Writer> writers;
        Lasting lasting;
    };
    const watch::WriteEffect unknown{};
    const Case cases[] = {
        {"a set", {writer(0x10, WriterKind::Fldcw)}, Lasting::Change},
        {"set and put back", {writer(0x10, WriterKind::Fldcw), writer(0x20, WriterKind::Fldcw, 0x8)}, Lasting::None},
        {"put back a save made after the set",
         {writer(0x10, WriterKind::Fldcw), writer(0x20, WriterKind::Fldcw, 0x18)},
         Lasting::Change},
        {"MXCSR set, the control word put back",
         {writer(0x10, WriterKind::Ldmxcsr, 0, {true, ~0x8040U, 0x8040}), writer(0x20, WriterKind::Fldcw, 0x8)},
         Lasting::Change},
        {"an environment masked and put back",
         {writer(0x10, WriterKind::Fnstenv, 0, {true, 0xFFC0, 0x3F}), writer(0x20, WriterKind::Fldenv, 0x10)},
         Lasting::None},
        {"the bits as they were", {writer(0x10, WriterKind::Ldmxcsr, 0, {true, 0xFFFFFFC0U, 0})}, Lasting::None},
        {"a value not in the code", {writer(0x10, WriterKind::Fldcw, 0, unknown)}, Lasting::Unknown},
        {"not in the code, then a set",
         {writer(0x10, WriterKind::Fldcw, 0, unknown), writer(0x20, WriterKind::Ldmxcsr)},
         Lasting::Change},
        {"a whole state not its own", {writer(0x10, WriterKind::Xrstor, 0, unknown)}, Lasting::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(watch::lasting_change(c.writers), c.lasting) << c.name;
}

TEST(ScanReport, WhatAWriteLoadsInWords) {
    using watch::WriterKind;
    struct Case {
        WriterKind kind;
        watch::WriteEffect effect;
        std::string text;
    };
    const Case cases[] = {
        {WriterKind::Ldmxcsr, {true, ~0x8040U, 0x8040}, "MXCSR: flush_to_zero on, denormals_are_zero on"},
        {WriterKind::Ldmxcsr,
         {true, 0, 0x1F80},
         "MXCSR = 0x1F80: flush_to_zero off, denormals_are_zero off, rounding nearest, every exception masked"},
        {WriterKind::Ldmxcsr, {true, 0x9FFF, 0x2000}, "MXCSR: rounding down"},
        {WriterKind::Ldmxcsr, {true, 0xFFFFFFC0U, 0}, "MXCSR as it was"},
        {WriterKind::Fldcw, {true, 0xFCFF, 0x0200}, "x87 control word: precision_control 53 bits"},
        {WriterKind::Fldcw, {true, 0xF3FF, 0x0C00}, "x87 control word: rounding toward_zero"},
        {WriterKind::Fldcw,
         {true, 0, 0x037F},
         "x87 control word = 0x037F: precision_control 64 bits, rounding nearest, every exception masked"},
        {WriterKind::Fldcw, {true, 0xFFF2, 0}, "x87 control word: unmasked: invalid zero_divide overflow"},
        {WriterKind::Fnstenv, {true, 0xFFC0, 0x3F}, "x87 control word: every exception masked"},
        {WriterKind::Fldcw, {true, 0xFEFF, 0}, "x87 control word: bits 0x0100 of 0x0F00 set to 0x0000"},
        {WriterKind::Fldcw, {}, ""},
        {WriterKind::Xrstor, {true, 0, 0}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(watch::effect_text(c.kind, c.effect), c.text) << c.text;
}

// ---- The cache's entries ----

watch::CodeMap sample_map() {
    watch::CodeMap m;
    m.elf_class = watch::ElfClass::Elf32;
    m.build_id = "0123abcd";
    watch::Writer w = writer(0x1234, watch::WriterKind::Fxrstor, 0x1200, {true, 0xFFFF7FBFU, 0x8040});
    w.length = 5;
    w.function = 0x1100;
    w.restores_own_save = true;
    w.fast_math_start = true;
    w.cfa_register = 7;
    w.cfa_offset = -24;  // none has a negative offset, but the field is signed
    m.writers = {w, writer(0x2000, watch::WriterKind::Fninit)};
    m.init_functions = {0x10, 0x20};
    m.syscalls = {{0x3000, 2, 59}};
    m.setter_imports = {"fesetenv", "fesetround"};
    m.code_bytes = 12345;
    m.decoded_bytes = 678;
    return m;
}

bool same(const watch::CodeMap& a, const watch::CodeMap& b) {
    const auto w = [](const watch::Writer& x) {
        return std::make_tuple(x.address, x.length, x.kind, x.function, x.restores_own_save, x.fast_math_start,
                               x.loads_save_from, x.effect.known, x.effect.keep, x.effect.set, x.cfa_register,
                               x.cfa_offset);
    };
    if (a.writers.size() != b.writers.size()) return false;
    for (std::size_t i = 0; i < a.writers.size(); ++i)
        if (w(a.writers[i]) != w(b.writers[i])) return false;
    if (a.syscalls.size() != b.syscalls.size()) return false;
    for (std::size_t i = 0; i < a.syscalls.size(); ++i)
        if (std::tie(a.syscalls[i].address, a.syscalls[i].length, a.syscalls[i].number) !=
            std::tie(b.syscalls[i].address, b.syscalls[i].length, b.syscalls[i].number))
            return false;
    return a.elf_class == b.elf_class && a.build_id == b.build_id && a.init_functions == b.init_functions &&
           a.setter_imports == b.setter_imports && a.code_bytes == b.code_bytes && a.decoded_bytes == b.decoded_bytes;
}

TEST(CacheEntry, ReadsBackWhatWasWrittenAndNothingElse) {
    const watch::cache::Key key{"0123abcd", {1, 2, 3, 4, 5}};
    const watch::CodeMap m = sample_map();
    const std::string entry = watch::cache::encode(key, m);
    const std::shared_ptr<const watch::CodeMap> back = watch::cache::decode(key, entry);
    ASSERT_TRUE(back);
    EXPECT_TRUE(same(*back, m));
    // Cut at every length, a byte changed anywhere, another file's key.
    for (std::size_t n = 0; n < entry.size(); ++n) EXPECT_FALSE(watch::cache::decode(key, entry.substr(0, n))) << n;
    for (std::size_t i = 0; i < entry.size(); ++i) {
        std::string spoilt = entry;
        spoilt[i] = static_cast<char>(spoilt[i] ^ 0x10);
        EXPECT_FALSE(watch::cache::decode(key, spoilt)) << i;
    }
    EXPECT_FALSE(watch::cache::decode({"0123abce", {1, 2, 3, 4, 5}}, entry));
    EXPECT_FALSE(watch::cache::decode({"0123abcd", {1, 2, 3, 9, 5}}, entry));  // another modification time
    // Without a build-id the file itself is the key: its device, inode and
    // change time count.
    const watch::cache::Key by_file{"", {1, 2, 3, 4, 5}};
    const std::string file_entry = watch::cache::encode(by_file, m);
    EXPECT_TRUE(watch::cache::decode(by_file, file_entry));
    EXPECT_FALSE(watch::cache::decode({"", {1, 7, 3, 4, 5}}, file_entry));
    EXPECT_FALSE(watch::cache::decode({"", {1, 2, 3, 4, 6}}, file_entry));
    EXPECT_NE(watch::cache::entry_name(by_file), watch::cache::entry_name({"", {1, 2, 3, 4, 6}}));
}

// ---- map_code on real files ----

struct LibcWrapper {
    const char* symbol;
    const char* call;  // the system call it makes
};

// A system call's number from the kernel's header of a class.
int system_call(const char* name, bool code32) {
    const std::string header = std::string("/usr/include/") +
                               (fs::exists("/usr/include/asm/unistd_64.h") ? "" : "x86_64-linux-gnu/") + "asm/unistd_" +
                               (code32 ? "32" : "64") + ".h";
    std::istringstream in(harness::read_file(header));
    const std::regex define(std::string("^#define __NR_") + name + " ([0-9]+)$");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, define)) return std::stoi(m[1]);
    }
    ADD_FAILURE() << name << " not in " << header;
    return -1;
}

// Where the C library of a class is here.
std::string libc_of(bool code32) {
    for (const char* p : code32 ? std::vector<const char*>{"/lib/i386-linux-gnu/libc.so.6", "/lib32/libc.so.6"}
                                : std::vector<const char*>{"/lib/x86_64-linux-gnu/libc.so.6"})
        if (fs::exists(p)) return p;
    return {};
}

// nm -D -S: the defined dynamic symbols' addresses and sizes.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> dynamic_symbols(const std::string& file) {
    const harness::Result r = harness::run({"/usr/bin/nm", "-D", "-S", "--defined-only", file});
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    const std::regex line("^([0-9a-f]+) ([0-9a-f]+) [TtWi] (\\S+)$");
    std::istringstream in(r.out);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line))
            out[binutils::without_version(m[3])] = {std::stoull(m[1], nullptr, 16), std::stoull(m[2], nullptr, 16)};
    }
    return out;
}

void expect_wrappers_found(const std::string& libc, bool code32, const std::vector<LibcWrapper>& wrappers) {
    if (libc.empty()) GTEST_SKIP() << "no C library of this class";
    const watch::MapResult r = watch::map_code(libc);
    ASSERT_TRUE(r.map) << r.error;
    EXPECT_EQ(r.map->elf_class, code32 ? watch::ElfClass::Elf32 : watch::ElfClass::Elf64);
    const auto symbols = dynamic_symbols(libc);
    for (const LibcWrapper& w : wrappers) {
        ASSERT_EQ(symbols.count(w.symbol), 1U) << w.symbol;
        const auto [start, size] = symbols.at(w.symbol);
        bool found = false;
        for (const watch::SyscallSite& s : r.map->syscalls)
            found =
                found || (s.address >= start && s.address < start + size && s.number == system_call(w.call, code32));
        EXPECT_TRUE(found) << w.symbol << " " << w.call;
    }
    // posix_spawn's clone3 is in a function without a dynamic symbol.
    bool found_clone3 = false;
    for (const watch::SyscallSite& s : r.map->syscalls)
        found_clone3 = found_clone3 || s.number == system_call("clone3", code32);
    EXPECT_TRUE(found_clone3) << "clone3";
    // Each site is a system call instruction as objdump reads it.
    std::map<std::uint64_t, binutils::Instruction> code;
    for (const binutils::Instruction& i : binutils::disassemble(libc)) code[i.address] = i;
    for (const watch::SyscallSite& s : r.map->syscalls) {
        ASSERT_EQ(code.count(s.address), 1U) << std::hex << s.address;
        const binutils::Instruction& i = code[s.address];
        const std::string text = i.mnemonic + " " + i.operands;
        EXPECT_TRUE(code32 ? text.rfind("int $0x80", 0) == 0 || text.rfind("call *%gs:0x10", 0) == 0
                           : i.mnemonic == "syscall")
            << std::hex << s.address << " " << text;
    }
}

TEST_F(CodeMap, TheCLibrarysSystemCallsOfX86_64) {
    expect_wrappers_found(libc_of(false), false,
                          {{"execve", "execve"},
                           {"execveat", "execveat"},
                           {"ptrace", "ptrace"},
                           {"clone", "clone"},
                           {"vfork", "vfork"},
                           {"_Fork", "clone"}});
}

TEST_F(CodeMap, TheCLibrarysSystemCallsOfI386) {
    expect_wrappers_found(libc_of(true), true,
                          {{"execve", "execve"},
                           {"execveat", "execveat"},
                           {"ptrace", "ptrace"},
                           {"clone", "clone"},
                           {"vfork", "vfork"},
                           {"_Fork", "clone"}});
}

// Each writer's CFA rule is the one readelf --debug-dump=frames-interp
// gives at its address: a register and an offset, or none where the row is
// an expression or no entry covers it. libm's x87 helpers and the C
// library's setters of both classes.
void expect_frame_rules_as_readelf_reads_them(const std::string& object, bool code32) {
    if (!fs::exists(object)) GTEST_SKIP() << "no " << object;
    const watch::MapResult r = watch::map_code(object);
    ASSERT_TRUE(r.map) << r.error;
    ASSERT_FALSE(r.map->writers.empty());
    const std::vector<binutils::FrameEntry> entries = binutils::frame_entries(object);
    ASSERT_FALSE(entries.empty());
    const std::map<std::string, int> registers =
        code32 ? std::map<std::string, int>{{"eax", 0}, {"ecx", 1}, {"edx", 2}, {"ebx", 3},
                                            {"esp", 4}, {"ebp", 5}, {"esi", 6}, {"edi", 7}}
               : std::map<std::string, int>{{"rax", 0},  {"rdx", 1},  {"rcx", 2},  {"rbx", 3}, {"rsi", 4},  {"rdi", 5},
                                            {"rbp", 6},  {"rsp", 7},  {"r8", 8},   {"r9", 9},  {"r10", 10}, {"r11", 11},
                                            {"r12", 12}, {"r13", 13}, {"r14", 14}, {"r15", 15}};
    int with_rule = 0;
    for (const watch::Writer& w : r.map->writers) {
        const std::optional<std::string> cfa = binutils::cfa_at(entries, w.address);
        const std::regex rule("([a-z0-9]+)([+-][0-9]+)");
        std::smatch m;
        if (cfa && std::regex_match(*cfa, m, rule) && registers.count(m[1]) == 1) {
            EXPECT_EQ(w.cfa_register, registers.at(m[1])) << object << std::hex << " at 0x" << w.address;
            EXPECT_EQ(w.cfa_offset, std::stoll(m[2])) << object << std::hex << " at 0x" << w.address;
            ++with_rule;
        } else {
            EXPECT_EQ(w.cfa_register, -1)
                << object << std::hex << " at 0x" << w.address << ": " << cfa.value_or("none");
        }
    }
    EXPECT_GT(with_rule, 0) << object;
}

TEST_F(CodeMap, EachWritersFrameRuleOfX86_64) {
    expect_frame_rules_as_readelf_reads_them("/lib/x86_64-linux-gnu/libm.so.6", false);
    expect_frame_rules_as_readelf_reads_them(libc_of(false), false);
}

TEST_F(CodeMap, EachWritersFrameRuleOfI386) {
    expect_frame_rules_as_readelf_reads_them("/lib/i386-linux-gnu/libm.so.6", true);
    if (!libc_of(true).empty()) expect_frame_rules_as_readelf_reads_them(libc_of(true), true);
}

// readelf -n: the build-id note's hex, or "" where the file has none.
std::string readelf_build_id(const std::string& file) {
    const harness::Result r = harness::run({"/usr/bin/readelf", "-n", file});
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("Build ID: ([0-9a-f]+)")) ? m[1].str() : std::string();
}

// The key of a file's cache entry: its build-id as readelf reads it, of
// objects of both classes and of one whose note was taken out.
TEST_F(CodeMap, TheBuildIdIsTheOneReadelfReads) {
    std::vector<std::string> files = {"/lib64/ld-linux-x86-64.so.2", "/usr/bin/python3", libc_of(false), libc_of(true)};
    std::erase_if(files, [](const std::string& f) { return f.empty() || !fs::exists(f); });
    const std::string without = cache_.path("libm-without-build-id.so");
    ASSERT_EQ(harness::run({"/usr/bin/objcopy", "--remove-section=.note.gnu.build-id",
                            "/lib/x86_64-linux-gnu/libm.so.6", without})
                  .status,
              0);
    files.push_back(without);
    for (const std::string& file : files) {
        const watch::MapResult r = watch::map_code(file);
        ASSERT_TRUE(r.map) << file << ": " << r.error;
        EXPECT_EQ(r.map->build_id, readelf_build_id(file)) << file;
    }
    EXPECT_EQ(readelf_build_id(without), "");
    EXPECT_NE(readelf_build_id(files.front()), "");
}

TEST_F(CodeMap, TheLoadersTrampolinesRestoreTheirOwnSave) {
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    const watch::MapResult r = watch::map_code(loader);
    ASSERT_TRUE(r.map) << r.error;
    std::vector<std::uint64_t> restores;
    for (const binutils::Instruction& i : binutils::disassemble(loader))
        if (i.mnemonic == "xrstor" || i.mnemonic == "fxrstor") restores.push_back(i.address);
    ASSERT_FALSE(restores.empty());
    std::vector<std::uint64_t> found;
    for (const watch::Writer& w : r.map->writers) {
        found.push_back(w.address);
        EXPECT_TRUE(w.restores_own_save) << std::hex << w.address;
        EXPECT_NE(w.loads_save_from, 0U);
    }
    EXPECT_EQ(found, restores);
}

TEST_F(CodeMap, InitFunctionsWithEveryKindOfRelocation) {
    const std::string init = SCAN_FIXTURES_INIT;
    const bool elf32 = std::string(LIMITS_ARCH) == "i386";
    struct Object {
        std::string file;
        bool elf32;
        bool program;
    };
    std::vector<Object> objects{{init + "/libinit_relocated.so", elf32, false},
                                {init + "/libinit_relr.so", elf32, false},
                                {init + "/init_fixed", elf32, true}};
    if (SCAN_OTHER_CLASS) objects.push_back({init + "/libinit_other_class.so", !elf32, false});
    for (const Object& o : objects) {
        const watch::MapResult r = watch::map_code(o.file);
        ASSERT_TRUE(r.map) << o.file << ": " << r.error;
        const std::vector<std::uint64_t> expected = binutils::init_functions(o.file, o.elf32 ? 4 : 8, o.program);
        EXPECT_EQ(r.map->init_functions, expected) << o.file;
        // DT_INIT is the function -init named, and the arrays hold the
        // constructors (and the preinit function).
        EXPECT_GE(expected.size(), o.program ? 4U : 3U) << o.file;
    }
    EXPECT_EQ(binutils::dynamic(init + "/libinit_relr.so").count("RELR"), 1U);
}

// Without call frame information or symbols, all the code is code: a byte
// that begins no instruction is passed over, not taken for a table's start.
TEST_F(CodeMap, AnObjectWithoutCallFrameInformation) {
    const std::string bare = SCAN_FIXTURES_BARE;
    for (const binutils::Section& s : binutils::sections(bare))
        EXPECT_TRUE((s.name != ".eh_frame" || s.size == 0) && s.name != ".symtab" && s.name != ".eh_frame_hdr")
            << s.name;
    const watch::MapResult r = watch::map_code(bare);
    ASSERT_TRUE(r.map) << r.error;
    const std::vector<binutils::Instruction> loads = binutils::with_mnemonic(binutils::disassemble(bare), "fldcw");
    ASSERT_EQ(loads.size(), 1U);
    ASSERT_EQ(r.map->writers.size(), 1U);
    EXPECT_EQ(r.map->writers[0].address, loads[0].address);
}

TEST_F(CodeMap, FilesThatAreNotObjectsOfThisMachine) {
    const harness::TempDir dir;
    std::ofstream(dir.path("text")) << "not an object\n";
    unsigned char arm[64] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    arm[16] = 3;
    arm[18] = 183;  // EM_AARCH64
    arm[20] = 1;
    arm[52] = 64;
    std::ofstream(dir.path("arm"), std::ios::binary).write(reinterpret_cast<const char*>(arm), sizeof arm);
    const std::string libc = libc_of(false);
    const std::string image = harness::read_file(libc);
    std::ofstream(dir.path("cut"), std::ios::binary) << image.substr(0, 4096);

    const std::vector<watch::MapResult> r =
        watch::map_code({dir.path("text"), dir.path("missing"), dir.path("arm"), dir.path("cut"), libc});
    ASSERT_EQ(r.size(), 5U);
    EXPECT_EQ(r[0].problem, watch::MapProblem::NotElf);
    EXPECT_EQ(r[1].problem, watch::MapProblem::Unreadable);
    EXPECT_EQ(r[1].error, "No such file or directory");
    EXPECT_EQ(r[2].problem, watch::MapProblem::NotX86Object);
    EXPECT_EQ(r[2].error, "an object for AArch64");
    // The head of an object: whatever libelf makes of it, no writer and no
    // crash; and the whole file after it, as a list of results in order.
    if (r[3].map) {
        EXPECT_TRUE(r[3].map->writers.empty());
    }
    EXPECT_TRUE(r[4].map);
}

// Each file's result is told once, as it is made: from the decoding, from
// the cache, and for a file that is no object; a few paths (looked up by
// the caller's thread) and many (by the pool's).
TEST_F(CodeMap, EachResultIsToldOnceAsItIsMade) {
    const harness::TempDir dir;
    std::ofstream(dir.path("text")) << "not an object\n";
    const std::vector<std::string> few{dir.path("text"), dir.path("missing"), libc_of(false),
                                       "/lib/x86_64-linux-gnu/libm.so.6"};
    std::vector<std::string> many = few;
    many.resize(24, "/lib64/ld-linux-x86-64.so.2");
    for (const std::vector<std::string>& list : {few, many})
        for (const char* run : {"first run", "second run"}) {
            std::mutex mutex;
            std::vector<int> told(list.size(), 0);
            std::vector<watch::MapResult> seen(list.size());
            const std::vector<watch::MapResult> r =
                watch::map_code(list, {4, true}, {}, [&](std::size_t i, const watch::MapResult& m) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    ++told.at(i);
                    seen.at(i) = m;
                });
            ASSERT_EQ(r.size(), list.size());
            for (std::size_t i = 0; i < r.size(); ++i) {
                EXPECT_EQ(told[i], 1) << list[i] << ", " << run;
                EXPECT_EQ(seen[i].map, r[i].map) << list[i] << ", " << run;
                EXPECT_EQ(seen[i].problem, r[i].problem) << list[i] << ", " << run;
                EXPECT_EQ(seen[i].error, r[i].error) << list[i] << ", " << run;
            }
            EXPECT_EQ(r[0].problem, watch::MapProblem::NotElf);
            EXPECT_EQ(r[1].problem, watch::MapProblem::Unreadable);
            EXPECT_TRUE(r[2].map && r[3].map && r.back().map) << run;
        }
}

// ---- The chain followed in segments ----

// The code of libm's .text, and where the chain from its start is at each
// place, followed from there on one thread: the last place at or before it.
struct LibmText {
    std::vector<std::uint8_t> code;
    std::uint64_t base = 0;
};

LibmText libm_text() {
    LibmText t;
    const std::string libm = "/lib/x86_64-linux-gnu/libm.so.6";
    for (const binutils::Section& s : binutils::sections(libm))
        if (s.name == ".text") {
            const std::string image = harness::read_file(libm);
            t.base = s.address;
            t.code.assign(image.begin() + static_cast<std::ptrdiff_t>(s.offset),
                          image.begin() + static_cast<std::ptrdiff_t>(s.offset + s.size));
        }
    return t;
}

std::vector<std::uint64_t> places_stepped(const watch::InstructionChain& chain, std::uint64_t start,
                                          std::uint64_t stop) {
    std::vector<std::uint64_t> places;
    ZydisDecodedInstruction info;
    for (std::uint64_t at = start; at < stop;) {
        places.push_back(at);
        const watch::InstructionChain::Step step = chain.step(at, info);
        if (step.ends) break;
        at = step.next;
    }
    return places;
}

// The trace, its segments followed in an order of their own, agrees with
// the chain stepped through from the start at every place.
void expect_trace_as_stepped(const watch::InstructionChain& chain, std::uint64_t start, std::uint64_t stop,
                             const std::string& what) {
    watch::ChainTrace trace(chain, start, stop);
    ASSERT_GT(trace.segments(), 3U) << what;
    for (std::size_t i = trace.segments(); i-- > 0;) trace.follow((i * 7) % trace.segments());
    trace.join();
    const std::vector<std::uint64_t> places = places_stepped(chain, start, stop);
    std::size_t p = 0;
    for (std::uint64_t site = start; site < stop; ++site) {
        while (p + 1 < places.size() && places[p + 1] <= site) ++p;
        ASSERT_EQ(trace.place_at(site), places[p]) << what << std::hex << " at " << site;
    }
    ZydisDecodedInstruction info;
    for (std::size_t k = 0; k + 1 < places.size(); k += 997) {
        std::size_t first = k;
        while (first < places.size() && !chain.step(places[first], info).decoded) ++first;
        EXPECT_EQ(trace.instruction_from(places[k], stop),
                  first < places.size() ? std::optional<std::uint64_t>(places[first]) : std::nullopt)
            << what;
    }
}

TEST(ChainTrace, TheChainOfLibmsCodeAsSteppedThrough) {
    const LibmText t = libm_text();
    if (t.code.empty()) GTEST_SKIP() << "no x86-64 libm";
    const watch::X86Decoder decoder(false);
    const std::uint64_t end = t.base + t.code.size();
    // Known code; and code past what is known, where a chain entered at a
    // segment's start often ends soon at a byte that begins no instruction.
    expect_trace_as_stepped(watch::InstructionChain(decoder, t.code, t.base, end, end), t.base, end - 7, "known");
    expect_trace_as_stepped(watch::InstructionChain(decoder, t.code, t.base, end, t.base), t.base, end - 7,
                            "past the known code");
}

// Past the known code, a byte that begins no instruction where the chain
// from the start steps, in a later segment, ends it there: every place
// after it is at that byte.
TEST(ChainTrace, AChainThatEndsInALaterSegment) {
    LibmText t = libm_text();
    if (t.code.empty()) GTEST_SKIP() << "no x86-64 libm";
    const watch::X86Decoder decoder(false);
    const std::uint64_t end = t.base + t.code.size();
    const std::vector<std::uint64_t> places =
        places_stepped(watch::InstructionChain(decoder, t.code, t.base, end, t.base), t.base, end);
    const std::uint64_t bad =
        *std::lower_bound(places.begin(), places.end(), t.base + 3 * watch::ChainTrace::kSegment + 100);
    t.code[static_cast<std::size_t>(bad - t.base)] = 0x06;  // no instruction in 64-bit code
    const watch::InstructionChain chain(decoder, t.code, t.base, end, t.base);
    expect_trace_as_stepped(chain, t.base, end - 7, "ended");
    watch::ChainTrace trace(chain, t.base, end);
    for (std::size_t i = 0; i < trace.segments(); ++i) trace.follow(i);
    trace.join();
    EXPECT_EQ(trace.place_at(end - 1), bad);
}

// Chains that never meet (add $0x4,%al over and over, from the even places
// and from the odd ones): each segment is followed again from the entry the
// chain takes.
TEST(ChainTrace, ChainsThatNeverMeet) {
    const watch::X86Decoder decoder(false);
    std::vector<std::uint8_t> code(5 * watch::ChainTrace::kSegment + 99, 0x04);
    code[0] = 0x90;  // nop: the chain from the start takes the odd places
    const std::uint64_t end = kBase + code.size();
    expect_trace_as_stepped(watch::InstructionChain(decoder, code, kBase, end, end), kBase, end, "never meet");
}

// A task decoded with its chain followed in segments finds what it finds
// decoded from its start: libm's .text as one range of code whose functions
// are not known, with every candidate in it.
TEST(FunctionScan, ATracedTaskFindsWhatTheDecodingFromItsStartFinds) {
    const LibmText t = libm_text();
    if (t.code.empty()) GTEST_SKIP() << "no x86-64 libm";
    const watch::X86Decoder decoder(false);
    const std::uint64_t end = t.base + t.code.size();
    watch::FunctionTask task{t.base, end, end, {}};
    for (const watch::Candidate& c : watch::find_candidates(t.code, false))
        task.candidates.push_back({t.base + c.offset, t.base});
    ASSERT_GT(task.candidates.size(), 100U);
    const auto constants = [&t](std::uint64_t address, void* into, std::size_t size) {
        if (address < t.base || address - t.base + size > t.code.size()) return false;
        std::memcpy(into, t.code.data() + (address - t.base), size);
        return true;
    };
    const watch::FunctionFindings plain = watch::scan_function(decoder, t.code, t.base, task, false, constants);
    const watch::InstructionChain chain(decoder, t.code, t.base, end, end);
    watch::ChainTrace trace(chain, t.base, task.candidates.back().address + 1);
    for (std::size_t i = 0; i < trace.segments(); ++i) trace.follow(i);
    trace.join();
    const watch::FunctionFindings traced =
        watch::scan_function(decoder, t.code, t.base, task, false, constants, &trace);
    ASSERT_FALSE(plain.writers.empty());
    watch::CodeMap a;
    watch::CodeMap b;
    a.writers = plain.writers;
    a.syscalls = plain.syscalls;
    b.writers = traced.writers;
    b.syscalls = traced.syscalls;
    EXPECT_TRUE(same(a, b));
}

// A large object is cut in pieces decoded on several threads: the map is
// the one a single thread makes.
TEST_F(CodeMap, ThreadsMakeTheMapOneThreadMakes) {
    std::vector<std::string> paths{libc_of(false), "/lib/x86_64-linux-gnu/libm.so.6"};
    for (const fs::directory_entry& e : fs::directory_iterator("/usr/lib/x86_64-linux-gnu"))
        if (e.path().filename().string().rfind("libLLVM-", 0) == 0 && e.is_regular_file() && !e.is_symlink())
            paths.push_back(e.path());
    const std::vector<watch::MapResult> one = watch::map_code(paths, {1, false});
    const std::vector<watch::MapResult> many = watch::map_code(paths, {8, false});
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_TRUE(one[i].map && many[i].map) << paths[i];
        EXPECT_TRUE(same(*one[i].map, *many[i].map)) << paths[i];
    }
    // libm's x87 helpers: every writer objdump sees in code.
    std::vector<std::uint64_t> expected;
    for (const binutils::Instruction& i : binutils::disassemble(paths[1]))
        for (const char* m :
             {"fldcw", "fldenv", "fnstenv", "ldmxcsr", "vldmxcsr", "fninit", "fnsave", "frstor", "fxrstor", "xrstor"})
            if (i.mnemonic == m) expected.push_back(i.address);
    std::sort(expected.begin(), expected.end());
    std::vector<std::uint64_t> found;
    for (const watch::Writer& w : many[1].map->writers) found.push_back(w.address);
    EXPECT_EQ(found, expected);
}

// The files' sizes change the order they are begun in, not the results:
// each is the map of its own path, in the order of the paths.
TEST_F(CodeMap, SizesOrderTheWorkNotTheResults) {
    const std::vector<std::string> paths{libc_of(false), "/lib/x86_64-linux-gnu/libm.so.6",
                                         "/lib64/ld-linux-x86-64.so.2"};
    const std::vector<watch::MapResult> plain = watch::map_code(paths, {4, false});
    const std::vector<watch::MapResult> sized = watch::map_code(paths, {4, false}, {1, 2, 3});
    ASSERT_EQ(sized.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE(plain[i].map && sized[i].map) << paths[i];
        EXPECT_TRUE(same(*plain[i].map, *sized[i].map)) << paths[i];
        EXPECT_EQ(sized[i].map->code_bytes, binutils::code_bytes(paths[i])) << paths[i];
    }
}

}  // namespace
