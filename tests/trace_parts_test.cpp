// The tracer's pure parts, each over a table: a writer's load done by the
// tracer (the operand's address from the registers, what the unit keeps,
// what faults), the loader's r_debug and link maps in either layout, the
// objects at exec, the decision to leave a process untraced, and the mask
// an int3 leaves in a thread that blocked SIGTRAP.
#include <Zydis/Zydis.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <map>

#include "watch/exec_image.h"
#include "watch/leave_untraced.h"
#include "watch/link_maps.h"
#include "watch/trap_mask.h"
#include "watch/writer_effect.h"

namespace {

using watch::ElfClass;

// Registers by Zydis number; a missing one is one the tracer cannot read.
watch::RegisterValue registers(const std::map<int, std::uint64_t>& values) {
    // The map is captured by copy, so the returned function stays usable after the temporary map a
    // caller passes in is gone.
    return [values](int reg) -> std::optional<std::uint64_t> {
        const auto found = values.find(reg);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

// plan_load works only from the instruction bytes, the class, the instruction's address and the
// registers. It has to give a plan for the plain ldmxcsr, vldmxcsr and fldcw forms and none for
// anything else, including a load whose address needs a register with no value.
TEST(WriterLoad, FindsTheOperandOfEachFormAndStepsTheRest) {
    const std::uint64_t at = 0x401000;
    // In rows where by_effect is false, target, operand and next are fillers: the loop moves on
    // before comparing them. In the others, next is the instruction's address plus its length in
    // bytes.
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        ElfClass elf_class;
        std::map<int, std::uint64_t> regs;
        bool by_effect;
        watch::LoadTarget target;
        std::uint64_t operand;
        std::uint64_t next;
    };
    // The operands worked out: 0x7000 - 4 = 0x6FFC, and 0x1000 + 3 * 4 = 0x100C. The rip-relative
    // one counts from the end of the instruction: 0x401000 + 6 + 0x10 = 0x401016. The FS value
    // serves as the segment's base, not its selector: 0x7F0000 + 0x28. In 32-bit code the sum is
    // cut to 32 bits, so 0xFFFFFFFE + 4 gives 0x2 and not 0x100000002.
    const Case cases[] = {
        {"ldmxcsr -0x4(%rsp)",
         {0x0F, 0xAE, 0x54, 0x24, 0xFC},
         ElfClass::Elf64,
         {{ZYDIS_REGISTER_RSP, 0x7000}},
         true,
         watch::LoadTarget::Mxcsr,
         0x6FFC,
         at + 5},
        {"vldmxcsr (%rdi,%rsi,4)",
         {0xC5, 0xF8, 0xAE, 0x14, 0xB7},
         ElfClass::Elf64,
         {{ZYDIS_REGISTER_RDI, 0x1000}, {ZYDIS_REGISTER_RSI, 3}},
         true,
         watch::LoadTarget::Mxcsr,
         0x100C,
         at + 5},
        {"fldcw 0x10(%rip)",
         {0xD9, 0x2D, 0x10, 0x00, 0x00, 0x00},
         ElfClass::Elf64,
         {},
         true,
         watch::LoadTarget::ControlWord,
         at + 6 + 0x10,
         at + 6},
        {"fldcw 0x8(%r12)",
         {0x41, 0xD9, 0x6C, 0x24, 0x08},
         ElfClass::Elf64,
         {{ZYDIS_REGISTER_R12, 0x2000}},
         true,
         watch::LoadTarget::ControlWord,
         0x2008,
         at + 5},
        {"ldmxcsr %fs:0x28",
         {0x64, 0x0F, 0xAE, 0x14, 0x25, 0x28, 0x00, 0x00, 0x00},
         ElfClass::Elf64,
         {{ZYDIS_REGISTER_FS, 0x7F0000}},
         true,
         watch::LoadTarget::Mxcsr,
         0x7F0028,
         at + 9},
        {"ldmxcsr %gs:0x10, its base not readable",
         {0x65, 0x0F, 0xAE, 0x15, 0x10, 0x00, 0x00, 0x00},
         ElfClass::Elf32,
         {},
         false,
         watch::LoadTarget::Mxcsr,
         0,
         0},
        {"ldmxcsr 0x4(%esp), a 32-bit address that wraps",
         {0x0F, 0xAE, 0x54, 0x24, 0x04},
         ElfClass::Elf32,
         {{ZYDIS_REGISTER_ESP, 0xFFFFFFFE}},
         true,
         watch::LoadTarget::Mxcsr,
         0x2,
         at + 5},
        {"fldcw (%eax)",
         {0xD9, 0x28},
         ElfClass::Elf32,
         {{ZYDIS_REGISTER_EAX, 0x8000}},
         true,
         watch::LoadTarget::ControlWord,
         0x8000,
         at + 2},
        {"fxrstor (%rsp): stepped",
         {0x0F, 0xAE, 0x0C, 0x24},
         ElfClass::Elf64,
         {{ZYDIS_REGISTER_RSP, 0x7000}},
         false,
         watch::LoadTarget::Mxcsr,
         0,
         0},
        {"fninit: stepped", {0xDB, 0xE3}, ElfClass::Elf64, {}, false, watch::LoadTarget::Mxcsr, 0, 0},
        {"a register the tracer cannot read",
         {0x0F, 0xAE, 0x54, 0x24, 0xFC},
         ElfClass::Elf64,
         {},
         false,
         watch::LoadTarget::Mxcsr,
         0,
         0},
        {"bytes that are no instruction", {0x0F}, ElfClass::Elf64, {}, false, watch::LoadTarget::Mxcsr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto plan = watch::plan_load(c.bytes, c.elf_class, at, registers(c.regs));
        // A mismatch ends the whole test here, so the plan is not read when it is absent.
        ASSERT_EQ(plan.has_value(), c.by_effect);
        if (!plan) continue;
        EXPECT_EQ(plan->target, c.target);
        EXPECT_EQ(plan->operand, c.operand);
        EXPECT_EQ(plan->next, c.next);
        // MXCSR is a 32-bit register and the x87 control word a 16-bit one, hence 4 or 2 bytes to
        // fetch from the operand.
        EXPECT_EQ(plan->size, c.target == watch::LoadTarget::Mxcsr ? 4U : 2U);
    }
}

TEST(WriterLoad, LoadsAsTheUnitKeepsItAndLeavesWhatFaultsToTheUnit) {
    // In order: control word, x87 status word, MXCSR, and the mask of MXCSR bits the unit
    // supports. The MXCSR here has two exception flags already raised (0x1F80 | 0x21), so a row
    // shows whether old flags survive a load.
    const watch::UnitBefore found{0x037F, 0x0000, 0x1FA1, 0xFFFF};
    // The last two fields are the state expected after the load; rows that fault leave them 0 and
    // they are not compared. With restore set, the load is carried out but the control settings
    // found before it are kept.
    struct Case {
        const char* what;
        watch::LoadTarget target;
        std::uint32_t value;
        watch::UnitBefore before;
        bool restore;
        bool faults;
        std::uint16_t control_word;
        std::uint32_t mxcsr;
    };
    // fldcw keeps bits 0-5 and 7-12 and reads bit 6 as 1 (0xFFFF reads back
    // 0x1F7F, measured on this unit).
    const Case cases[] = {
        {"fldcw 0x027F", watch::LoadTarget::ControlWord, 0x027F, found, false, false, 0x027F, 0x1FA1},
        {"fldcw 0xFFFF", watch::LoadTarget::ControlWord, 0xFFFF, found, false, false, 0x1F7F, 0x1FA1},
        {"fldcw 0x0000", watch::LoadTarget::ControlWord, 0x0000, found, false, false, 0x0040, 0x1FA1},
        {"fldcw with an unmasked exception pending",
         watch::LoadTarget::ControlWord,
         0x027F,
         {0x037E, 0x0081, 0x1F80, 0xFFFF},
         false,
         true,
         0,
         0},
        {"fldcw blocked", watch::LoadTarget::ControlWord, 0x027F, found, true, false, 0x037F, 0x1FA1},
        {"ldmxcsr FTZ|DAZ", watch::LoadTarget::Mxcsr, 0x9FC0, found, false, false, 0x037F, 0x9FC0},
        {"ldmxcsr blocked: the control bits stay, the flags are the loaded ones", watch::LoadTarget::Mxcsr, 0x9FC2,
         found, true, false, 0x037F, 0x1F82},
        {"ldmxcsr of a reserved bit faults", watch::LoadTarget::Mxcsr, 0x11F80, found, false, true, 0, 0},
        {"ldmxcsr of DAZ where the unit lacks it faults",
         watch::LoadTarget::Mxcsr,
         0x1FC0,
         {0x037F, 0, 0x1F80, 0xFFBF},
         false,
         true,
         0,
         0},
    };
    // A blocked ldmxcsr mixes two values: control bits 0x1F80 from the old 0x1FA1 and flag 0x02
    // from the loaded 0x9FC2 make 0x1F82. A value faults when it has a bit outside the mask:
    // 0x11F80 has bit 16 beyond 0xFFFF, and 0x1FC0 has DAZ, 0x40, which 0xFFBF lacks. The fldcw
    // that faults meets status 0x0081, an invalid-operation flag with the summary bit, while
    // control word 0x037E leaves that exception unmasked. Each load leaves the other unit's
    // register as it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto after = watch::load_effect(c.target, c.value, c.before, c.restore);
        ASSERT_EQ(!after.has_value(), c.faults);
        if (!after) continue;
        EXPECT_EQ(after->control_word, c.control_word);
        EXPECT_EQ(after->mxcsr, c.mxcsr);
    }
}

// Two first instructions can be passed without running them: a plain ret, where the plan says to
// return, and the four-byte endbr64, where execution goes on at 0x1000 + 4. Others get no plan:
// ret $8 also releases eight bytes of stack, and a push writes to it.
TEST(WriterLoad, PassesTheLoadersEventFunctionByItsFirstInstruction) {
    const auto ret = watch::plan_passing({0xC3}, ElfClass::Elf64, 0x1000);
    ASSERT_TRUE(ret);
    EXPECT_TRUE(ret->returns);
    const auto endbr = watch::plan_passing({0xF3, 0x0F, 0x1E, 0xFA}, ElfClass::Elf64, 0x1000);
    ASSERT_TRUE(endbr);
    EXPECT_FALSE(endbr->returns);
    EXPECT_EQ(endbr->next, 0x1004U);
    EXPECT_FALSE(watch::plan_passing({0xC2, 0x08, 0x00}, ElfClass::Elf64, 0x1000));  // ret $8
    EXPECT_FALSE(watch::plan_passing({0x55}, ElfClass::Elf64, 0x1000));              // push %rbp
}

// A process's memory as a few regions of bytes.
class FakeMemory {
public:
    // Bytes already there are overwritten, and an address not written stays unmapped. The tests
    // use both: they edit a list in place, and they leave gaps that a read must fail on.
    void put(std::uint64_t at, const void* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) bytes_[at + i] = static_cast<const unsigned char*>(bytes)[i];
    }
    // For the 32-bit class only the first four bytes of the value are stored, which on a
    // little-endian host are its low half.
    void pointer(std::uint64_t at, std::uint64_t value, ElfClass c) { put(at, &value, c == ElfClass::Elf64 ? 8 : 4); }
    void word(std::uint64_t at, int value) { put(at, &value, 4); }
    // The terminating zero is stored too, so an empty name still occupies one readable byte.
    void text(std::uint64_t at, const std::string& s) { put(at, s.c_str(), s.size() + 1); }
    // The reader holds a pointer to this object, so it must not outlive it, and it sees bytes
    // written after it was made. One unmapped byte fails the whole read, though the bytes before
    // it have already been copied into the buffer.
    watch::ReadMemory reader() const {
        return [this](std::uint64_t at, void* into, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i) {
                const auto found = bytes_.find(at + i);
                if (found == bytes_.end()) return false;
                static_cast<unsigned char*>(into)[i] = found->second;
            }
            return true;
        };
    }

private:
    std::map<std::uint64_t, unsigned char> bytes_;
};

// r_debug (version, r_map, r_state, r_next) and link maps (l_addr,
// l_name, l_next) at the offsets of the class.
struct Layout {
    // ptr is the size of a pointer; the others are byte offsets from the start of their structure.
    std::uint64_t ptr, r_map, r_state, r_next, l_name, l_next;
};
// The 64-bit offsets include padding: the 4-byte version is followed by 4 unused bytes so that
// r_map lies at 8, and r_state at 24 is padded in the same way before r_ldbase at 32 and r_next at
// 40. In the 32-bit layout the fields lie 4 bytes apart.
Layout layout(ElfClass c) { return c == ElfClass::Elf64 ? Layout{8, 8, 24, 40, 8, 24} : Layout{4, 4, 12, 20, 4, 12}; }

// Nothing is written for r_brk, r_ldbase or the padding, so those bytes stay unmapped and a read
// of the whole structure fails. A test that uses this alone makes the code under test fetch the
// fields separately. With version 1, next is ignored.
void put_debug(FakeMemory& m, ElfClass c, std::uint64_t at, int version, std::uint64_t first, int state,
               std::uint64_t next) {
    const Layout l = layout(c);
    m.word(at, version);
    m.pointer(at + l.r_map, first, c);
    m.word(at + l.r_state, state);
    if (version >= 2) m.pointer(at + l.r_next, next, c);
}
// The entry lies at one address and its text at another, so a test can change a name without
// touching the entry. l_ld is written as 0 only to leave no gap in the entry.
void put_entry(FakeMemory& m, ElfClass c, std::uint64_t at, std::uint64_t bias, std::uint64_t name,
               const std::string& text, std::uint64_t next) {
    const Layout l = layout(c);
    m.pointer(at, bias, c);
    m.pointer(at + l.l_name, name, c);
    m.pointer(at + 2 * l.ptr, 0, c);  // l_ld
    m.text(name, text);
    m.pointer(at + l.l_next, next, c);
}

// Two namespaces are chained through r_next: 0x1000 leads to entries 0x2000 and 0x2100, then
// 0x1800 leads to 0x3000. The entries must come out in that order, the last one numbered as
// namespace 1. Running both classes catches an offset or pointer size fixed to one of them.
TEST(LinkMaps, ReadsEveryNamespaceInTheProcesssOwnLayout) {
    for (const ElfClass c : {ElfClass::Elf64, ElfClass::Elf32}) {
        SCOPED_TRACE(c == ElfClass::Elf64 ? "64-bit" : "32-bit");
        FakeMemory m;
        put_debug(m, c, 0x1000, 2, 0x2000, 0, 0x1800);
        put_entry(m, c, 0x2000, 0x400000, 0x5000, "", 0x2100);
        put_entry(m, c, 0x2100, 0x7000000, 0x5100, "/lib/libc.so.6", 0);
        put_debug(m, c, 0x1800, 2, 0x3000, 0, 0);  // a dlmopen namespace
        put_entry(m, c, 0x3000, 0x8000000, 0x5200, "/tmp/libfast.so", 0);
        const auto view = watch::read_loader_view(m.reader(), c, 0x1000);
        ASSERT_TRUE(view);
        ASSERT_EQ(view->entries.size(), 3U);
        EXPECT_EQ(view->entries[1].name, "/lib/libc.so.6");
        EXPECT_EQ(view->entries[1].bias, 0x7000000U);
        EXPECT_EQ(view->entries[2].name_space, 1);
        EXPECT_EQ(view->entries[2].name, "/tmp/libfast.so");
    }
}

// An r_debug whose fields are all there (r_brk and r_ldbase too) is read in
// one call: the same view.
TEST(LinkMaps, ReadsEachDebugStructureInOneCallWhereItCan) {
    for (const ElfClass c : {ElfClass::Elf64, ElfClass::Elf32}) {
        SCOPED_TRACE(c == ElfClass::Elf64 ? "64-bit" : "32-bit");
        const Layout l = layout(c);
        FakeMemory m;
        // Zeros go in first, over 48 bytes for 64-bit and 24 for 32-bit, and put_debug then writes
        // its fields over them. Done the other way round, the zeros would wipe the fields.
        for (const std::uint64_t at : {0x1000U, 0x1800U})
            for (std::uint64_t i = 0; i < l.r_next + l.ptr; ++i) m.put(at + i, "", 1);
        put_debug(m, c, 0x1000, 2, 0x2000, 0, 0x1800);
        put_entry(m, c, 0x2000, 0x400000, 0x5000, "", 0x2100);
        put_entry(m, c, 0x2100, 0x7000000, 0x5100, "/lib/libc.so.6", 0);
        put_debug(m, c, 0x1800, 2, 0x3000, 0, 0);
        put_entry(m, c, 0x3000, 0x8000000, 0x5200, "/tmp/libfast.so", 0);
        int reads = 0;  // of the two r_debug
        const watch::ReadMemory counted = [&](std::uint64_t at, void* into, std::size_t size) {
            // A read counts when it starts inside either structure, the comparison adding 0 or 1.
            // Reads of entries and names start elsewhere. Fetching field by field would therefore
            // bring the total above the 2 expected below.
            reads +=
                (at >= 0x1000 && at < 0x1000 + l.r_next + l.ptr) || (at >= 0x1800 && at < 0x1800 + l.r_next + l.ptr);
            return m.reader()(at, into, size);
        };
        const auto view = watch::read_loader_view(counted, c, 0x1000);
        ASSERT_TRUE(view);
        ASSERT_EQ(view->entries.size(), 3U);
        EXPECT_EQ(view->entries[1].name, "/lib/libc.so.6");
        EXPECT_EQ(view->entries[2].name_space, 1);
        EXPECT_EQ(view->entries[2].name, "/tmp/libfast.so");
        EXPECT_EQ(reads, 2);
    }
}

// Three ways a walk can end early: a version without r_next, an unreadable address, and a cycle.
TEST(LinkMaps, StopsAtDamageAndAtVersionOne) {
    const ElfClass c = ElfClass::Elf64;
    FakeMemory m;
    put_debug(m, c, 0x1000, 1, 0x2000, 1, 0x1800);  // version 1: r_next is not there
    put_entry(m, c, 0x2000, 0, 0x5000, "", 0);
    const auto one = watch::read_loader_view(m.reader(), c, 0x1000);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->state, watch::LoaderState::Adding);
    EXPECT_EQ(one->entries.size(), 1U);
    // A list whose next pointer leads to unmapped memory cannot be read.
    FakeMemory broken;
    put_debug(broken, c, 0x1000, 1, 0x2000, 0, 0);
    put_entry(broken, c, 0x2000, 0, 0x5000, "", 0x9999000);
    // The first entry was readable, yet the result is no view at all. A partial list would make
    // the objects after the break look unloaded.
    EXPECT_FALSE(watch::read_loader_view(broken.reader(), c, 0x1000));
    // A list that loops ends.
    FakeMemory loop;
    put_debug(loop, c, 0x1000, 1, 0x2000, 0, 0);
    put_entry(loop, c, 0x2000, 0, 0x5000, "", 0x2000);
    const auto looped = watch::read_loader_view(loop.reader(), c, 0x1000);
    ASSERT_TRUE(looped);
    // The entry points to itself, so only the cap on entries ends the walk. The capped list still
    // counts as a view, not as a failure.
    EXPECT_EQ(looped->entries.size(), 65536U);
}

TEST(LinkMaps, ReadsOnFromTheLastKnownEntryWhereTheListOnlyGrew) {
    const ElfClass c = ElfClass::Elf64;
    FakeMemory m;
    put_debug(m, c, 0x1000, 1, 0x2000, 0, 0);
    put_entry(m, c, 0x2000, 0, 0x5000, "", 0x2100);
    put_entry(m, c, 0x2100, 0x7000, 0x5100, "/lib/libc.so.6", 0);
    // This view is the starting point of both later reads, so it must stay as it was read here.
    const auto first = watch::read_loader_view(m.reader(), c, 0x1000);
    ASSERT_TRUE(first);
    // A dlopen appends; the entries known are not read again: their names
    // in memory now say otherwise, and the resumed view keeps the old ones.
    put_entry(m, c, 0x2100, 0x7000, 0x5100, "/lib/libc.so.6", 0x2200);
    // Entry 0x2100 was the end of the list; its l_next now leads here. The resumed read has to
    // fetch that one pointer again, although it keeps the rest of the entry as known.
    put_entry(m, c, 0x2200, 0x9000, 0x5200, "/tmp/libfast.so", 0);
    m.text(0x5000, "changed");
    const auto resumed = watch::read_loader_view(m.reader(), c, 0x1000, &*first);
    ASSERT_TRUE(resumed);
    ASSERT_EQ(resumed->entries.size(), 3U);
    EXPECT_EQ(resumed->entries[0].name, "");
    EXPECT_EQ(resumed->entries[2].name, "/tmp/libfast.so");
    EXPECT_FALSE(resumed->entries[0].read_now);
    EXPECT_FALSE(resumed->entries[1].read_now);
    EXPECT_TRUE(resumed->entries[2].read_now);
    // A list that no longer begins where it did is read whole.
    put_debug(m, c, 0x1000, 1, 0x2100, 0, 0);
    // r_map now gives 0x2100 where the earlier view began at 0x2000, so nothing of that view can
    // be reused. The walk finds 0x2100 and 0x2200, hence two entries.
    const auto moved = watch::read_loader_view(m.reader(), c, 0x1000, &*first);
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->entries.size(), 2U);
    EXPECT_EQ(moved->entries[0].name, "/lib/libc.so.6");
}

// update takes a complete view and compares it with the one before: entries that are missing count
// as removed. The first field is the entry's address in the process, followed by bias, name and
// namespace.
TEST(LinkMaps, KnowsWhatCameAndWentAndAReusedEntry) {
    watch::KnownObjects known;
    const watch::LinkMapEntry exe{0x10, 0x400000, "", 0};
    const watch::LinkMapEntry libc{0x20, 0x7000, "/lib/libc.so.6", 0};
    const watch::LinkMapEntry fast{0x30, 0x9000, "/tmp/libfast.so", 0};
    const watch::LinkMapEntry reused{0x30, 0xA000, "/tmp/libother.so", 0};
    EXPECT_EQ(known.update({exe, libc}).added.size(), 2U);
    const auto opened = known.update({exe, libc, fast});
    ASSERT_EQ(opened.added.size(), 1U);
    EXPECT_EQ(opened.added[0].name, "/tmp/libfast.so");
    EXPECT_TRUE(opened.removed.empty());
    // dlclose, then another library in the entry's freed memory.
    const auto swapped = known.update({exe, libc, reused});
    // Both entries have address 0x30 and differ in bias and name. Matching by address alone would
    // report no change and miss both the unload and the new library.
    ASSERT_EQ(swapped.added.size(), 1U);
    EXPECT_EQ(swapped.added[0].name, "/tmp/libother.so");
    ASSERT_EQ(swapped.removed.size(), 1U);
    EXPECT_EQ(swapped.removed[0].name, "/tmp/libfast.so");
}

// A view read on from the last one: only what was read now is new; a full
// walk after it still finds what has gone.
TEST(LinkMaps, AViewReadOnAddsWhatWasReadNow) {
    watch::KnownObjects known;
    const watch::LinkMapEntry exe{0x10, 0x400000, "", 0};
    const watch::LinkMapEntry libc{0x20, 0x7000, "/lib/libc.so.6", 0};
    const watch::LinkMapEntry fast{0x30, 0x9000, "/tmp/libfast.so", 0};
    EXPECT_EQ(known.update({exe, libc}).added.size(), 2U);
    watch::LinkMapEntry old_exe = exe;
    watch::LinkMapEntry old_libc = libc;
    // This mimics a resumed view, in which the entries carried over are marked as not read now and
    // only the appended one counts as read.
    old_exe.read_now = old_libc.read_now = false;
    const auto grown = known.grow({old_exe, old_libc, fast});
    ASSERT_EQ(grown.added.size(), 1U);
    EXPECT_EQ(grown.added[0].name, "/tmp/libfast.so");
    EXPECT_TRUE(grown.removed.empty());
    EXPECT_TRUE(known.grow({old_exe, old_libc, fast}).added.empty());  // read again: not new
    // The complete view lacks the library that grow added, so update must report it as removed.
    // This shows that both methods keep the same record of known objects.
    const auto closed = known.update({exe, libc});
    EXPECT_TRUE(closed.added.empty());
    ASSERT_EQ(closed.removed.size(), 1U);
    EXPECT_EQ(closed.removed[0].name, "/tmp/libfast.so");
}

// Builds the raw vector as the kernel lays it out: type and value pairs, each a word of the class.
// For 32-bit, only the low four bytes of each number are taken, as on a little-endian host.
std::string auxv(ElfClass c, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
    std::string bytes;
    const std::size_t word = c == ElfClass::Elf64 ? 8 : 4;
    for (const auto& [type, value] : pairs) {
        bytes.append(reinterpret_cast<const char*>(&type), word);
        bytes.append(reinterpret_cast<const char*>(&value), word);
    }
    return bytes;
}

TEST(ExecImage, ListsTheExecutableAndItsLoaderWhereTheKernelPutThem) {
    struct Case {
        const char* what;
        ElfClass elf_class;
        std::string interpreter;
        std::uint64_t entry, at_entry, at_base;
        std::size_t objects;
        std::uint64_t bias;
        bool executable_holds_loader;
    };
    // The bias is the entry address at run time less the one in the file: 0x555555555040 - 0x1040
    // = 0x555555554000, and for the executable that is not PIE 0x401650 - 0x401650 = 0. With an
    // interpreter there is a second object, placed at AT_BASE. Without one, the executable itself
    // is marked as holding the loader.
    const Case cases[] = {
        {"a PIE with its loader", ElfClass::Elf64, "/lib64/ld-linux-x86-64.so.2", 0x1040, 0x555555555040,
         0x7ffff7fc3000, 2, 0x555555554000, false},
        {"a 32-bit PIE", ElfClass::Elf32, "/lib/ld-linux.so.2", 0x1090, 0x56556090, 0xf7fc4000, 2, 0x56555000, false},
        {"a static executable, not PIE", ElfClass::Elf64, "", 0x401650, 0x401650, 0, 1, 0, true},
        {"a static PIE", ElfClass::Elf64, "", 0x9e40, 0x7ffff7f80e40, 0, 1, 0x7ffff7f77000, true},
        {"the loader run as the command", ElfClass::Elf64, "", 0x1d7a0, 0x7ffff7fe37a0, 0, 1, 0x7ffff7fc6000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto aux = watch::parse_auxv(auxv(c.elf_class, {{AT_PHDR, 1},
                                                              {AT_BASE, c.at_base},
                                                              {AT_ENTRY, c.at_entry},
                                                              {AT_SYSINFO_EHDR, 0x7fff0000},
                                                              {AT_NULL, 0}}),
                                           c.elf_class);
        ASSERT_TRUE(aux);
        EXPECT_EQ(aux->vdso, 0x7fff0000U);
        watch::ElfFacts facts;
        facts.elf_class = c.elf_class;
        facts.entry = c.entry;
        facts.interpreter = c.interpreter;
        const auto objects = watch::exec_objects("/bin/x", facts, *aux);
        ASSERT_TRUE(objects);
        ASSERT_EQ(objects->size(), c.objects);
        EXPECT_EQ((*objects)[0].bias, c.bias);
        EXPECT_EQ((*objects)[0].holds_loader, c.executable_holds_loader);
        // The second object is looked at only where one is expected; indexing it in the static
        // rows would run past the end.
        if (c.objects == 2) {
            EXPECT_EQ((*objects)[1].path, c.interpreter);
            EXPECT_EQ((*objects)[1].bias, c.at_base);
            EXPECT_TRUE((*objects)[1].holds_loader);
        }
    }
    // A vector without AT_ENTRY, and a loader named but not mapped.
    EXPECT_FALSE(watch::parse_auxv(auxv(ElfClass::Elf64, {{AT_BASE, 1}, {AT_NULL, 0}}), ElfClass::Elf64));
    // An interpreter without a base gives no list at all, rather than a list with the executable
    // alone.
    watch::ElfFacts dynamic;
    dynamic.interpreter = "/lib64/ld-linux-x86-64.so.2";
    EXPECT_FALSE(watch::exec_objects("/bin/x", dynamic, watch::AuxValues{0, 0x1000, 0}));
}

// Call numbers mean something only together with the class: execve is 59 for 64-bit and 11 for
// 32-bit, so 59 from a 32-bit process must not be taken for an exec.
TEST(LeaveUntraced, DecidesAtEachWatchedCall) {
    EXPECT_EQ(watch::watched_call(ElfClass::Elf64, 59), watch::WatchedCall::Exec);
    EXPECT_EQ(watch::watched_call(ElfClass::Elf32, 11), watch::WatchedCall::Exec);
    EXPECT_EQ(watch::watched_call(ElfClass::Elf64, 322), watch::WatchedCall::ExecAt);
    EXPECT_EQ(watch::watched_call(ElfClass::Elf32, 358), watch::WatchedCall::ExecAt);
    EXPECT_EQ(watch::watched_call(ElfClass::Elf64, 101), watch::WatchedCall::Ptrace);
    EXPECT_EQ(watch::watched_call(ElfClass::Elf32, 26), watch::WatchedCall::Ptrace);
    EXPECT_EQ(watch::watched_call(ElfClass::Elf64, 56), watch::WatchedCall::Clone);
    EXPECT_EQ(watch::watched_call(ElfClass::Elf32, 120), watch::WatchedCall::Clone);
    EXPECT_EQ(watch::watched_call(ElfClass::Elf32, 435), watch::WatchedCall::Clone3);
    EXPECT_EQ(watch::watched_call(ElfClass::Elf32, 59), watch::WatchedCall::Other);  // 64-bit execve's number

    // The file's fields are, in order: whether it was found, its mode, whether its mount is
    // nosuid, and whether it has file capabilities. leave is true when at_exec gives a reason to
    // stop tracing.
    struct Case {
        const char* what;
        watch::ExecFile file;
        bool privileged_tracer;
        bool leave;
    };
    // A process is left only where the exec would really gain privilege and the tracer lacks the
    // capability to follow it. Mode bits alone do not settle that: a nosuid mount cancels them,
    // set-group-ID counts only with group execution (0755 has it, 0744 does not), and on a folder
    // they grant nothing to an exec.
    const Case cases[] = {
        {"set-user-ID", {true, S_IFREG | S_ISUID | 0755, false, false}, false, true},
        {"set-user-ID, limwatch with CAP_SYS_PTRACE", {true, S_IFREG | S_ISUID | 0755, false, false}, true, false},
        {"set-group-ID", {true, S_IFREG | S_ISGID | 0755, false, false}, false, true},
        {"set-group-ID without group execution: a locking mark",
         {true, S_IFREG | S_ISGID | 0744, false, false},
         false,
         false},
        {"set-user-ID on a nosuid mount", {true, S_IFREG | S_ISUID | 0755, true, false}, false, false},
        {"file capabilities", {true, S_IFREG | 0755, false, true}, false, true},
        {"a plain program", {true, S_IFREG | 0755, false, false}, false, false},
        {"a folder", {true, S_IFDIR | S_ISUID | 0755, false, false}, false, false},
        {"not found: the exec fails", {false, 0, false, false}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(watch::at_exec(c.file, c.privileged_tracer).has_value(), c.leave);
    }
    EXPECT_EQ(watch::ptrace_ask(0), watch::PtraceAsk::TraceMe);
    EXPECT_EQ(watch::ptrace_ask(16), watch::PtraceAsk::TraceOther);      // PTRACE_ATTACH
    EXPECT_EQ(watch::ptrace_ask(0x4206), watch::PtraceAsk::TraceOther);  // PTRACE_SEIZE
    EXPECT_EQ(watch::ptrace_ask(7), watch::PtraceAsk::Nothing);          // PTRACE_CONT
    // The deciding bit is CLONE_UNTRACED, 0x00800000. The other flags beside it must not hide it,
    // and 0x3D0F00 lies wholly below it.
    EXPECT_TRUE(watch::clone_untraced(0x00800000 | 0x100 | 0x200));
    EXPECT_FALSE(watch::clone_untraced(0x3D0F00));  // pthread_create's flags
}

TEST(TrapMask, PutsBackSigtrapOnlyWhereEveryOtherSignalIsBlocked) {
    // A worker that blocked every signal: the kernel left SIGTRAP unblocked.
    const std::uint64_t all_blocked = 0xfffffffe7ffbfeffULL;
    // The full mask still has four bits clear, for signals 9, 19, 32 and 33: the kernel never
    // blocks SIGKILL and SIGSTOP, and glibc keeps 32 and 33 for itself. The check for every other
    // signal must allow for these, or such a worker would never get SIGTRAP, bit 4, blocked again.
    EXPECT_EQ(watch::mask_before_trap(all_blocked & ~watch::kTrapBit), all_blocked);
    EXPECT_EQ(watch::mask_before_trap(all_blocked), all_blocked);
    // A thread that blocks only some: its mask stays as the tracer found it.
    EXPECT_EQ(watch::mask_before_trap(0x4002), 0x4002U);
    // An empty mask gives no sign that SIGTRAP was ever blocked, so the bit must not be added.
    EXPECT_EQ(watch::mask_before_trap(0), 0U);
}

}  // namespace
