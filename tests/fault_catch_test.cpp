// run_catching_faults on the real x87 unit: what it catches, where, and the
// setting, flags and signal mask it leaves behind.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/code_location.h"
#include "core/fault_catch.h"
#include "core/float_unit.h"
#include "core/searches.h"
#include "core/signals.h"
#include "core/sse.h"
#include "core/x87.h"

// One x87 operation that raises one exception, each in a function of its
// own: the operations that lead up to it, the label NAME_at on it, then what
// follows it.
#define X87_FIXTURE(name, before, operation, after)                                                                    \
    asm(".text\n.globl " #name "\n\t.type " #name ", @function\n" #name ":\n\t" before "\n.globl " #name "_at\n" #name \
        "_at:\n\t" operation "\n\t" after "\n\tret\n\t.size " #name ", .-" #name "\n");                                \
    extern "C" void name(void*);                                                                                       \
    extern "C" const unsigned char name##_at[]
// After it the fwait that takes its fault, then fninit, so that one that does
// not fault leaves the register stack empty (the caller's setting is loaded
// again anyway).
#define FAULT_FIXTURE(name, before, operation) X87_FIXTURE(name, before, operation, "fwait\n\tfninit")

// 16384 is 1 doubled 14 times; 1 scaled by it, or by -16384, is one past the
// largest exponent of extended, or 2^-16384, below its smallest normal.
#define FIXTURE_16384 "fld1\n\t.rept 14\n\tfadd %st(0), %st\n\t.endr\n\t"

FAULT_FIXTURE(fixture_zero_by_zero, "fldz\n\tfldz", "fdiv %st(1), %st");
FAULT_FIXTURE(fixture_denormal_operand, FIXTURE_16384 "fchs\n\tfld1\n\tfscale", "fadd %st(0), %st");
FAULT_FIXTURE(fixture_one_by_zero, "fldz\n\tfld1", "fdiv %st(1), %st");
FAULT_FIXTURE(fixture_overflow, FIXTURE_16384 "fld1", "fscale");
FAULT_FIXTURE(fixture_underflow, FIXTURE_16384 "fchs\n\tfld1", "fscale");
FAULT_FIXTURE(fixture_inexact, "fld1\n\tfadd %st(0), %st", "fsqrt");
FAULT_FIXTURE(fixture_empty_pop, "", "fstp %st(0)");
// Returns at once: the exception is still pending, and two values are on
// the register stack.
X87_FIXTURE(fixture_overflow_left_pending, FIXTURE_16384 "fld1", "fscale", "");

namespace {

using core::fault_bit;
using core::FaultKind;

constexpr std::uint16_t kAllMasked = 0x037F;
constexpr std::uint32_t kSseDefault = core::sse::kAllExceptionMasks;

std::uintptr_t address_of(const unsigned char* code) { return reinterpret_cast<std::uintptr_t>(code); }

// Each exception unmasked alone (the stack fault through the invalid
// operation's mask, which it comes with), under an operation that raises it:
// the fault is caught with that exception alone and the operation's address.
TEST(RunCatchingFaults, CatchesEachExceptionUnmaskedAloneAtItsInstruction) {
    const struct Case {
        const char* name;
        FaultKind unmasked;
        void (*work)(void*);
        const unsigned char* at;
        core::FaultSet expected;
    } cases[] = {
        {"0/0", FaultKind::InvalidOperation, fixture_zero_by_zero, fixture_zero_by_zero_at,
         fault_bit(FaultKind::InvalidOperation)},
        {"denormal + denormal", FaultKind::DenormalOperand, fixture_denormal_operand, fixture_denormal_operand_at,
         fault_bit(FaultKind::DenormalOperand)},
        {"1/0", FaultKind::ZeroDivide, fixture_one_by_zero, fixture_one_by_zero_at, fault_bit(FaultKind::ZeroDivide)},
        {"2^16384", FaultKind::Overflow, fixture_overflow, fixture_overflow_at, fault_bit(FaultKind::Overflow)},
        {"2^-16384", FaultKind::Underflow, fixture_underflow, fixture_underflow_at, fault_bit(FaultKind::Underflow)},
        {"sqrt(2)", FaultKind::Precision, fixture_inexact, fixture_inexact_at, fault_bit(FaultKind::Precision)},
        {"pop of an empty stack", FaultKind::InvalidOperation, fixture_empty_pop, fixture_empty_pop_at,
         fault_bit(FaultKind::InvalidOperation) | fault_bit(FaultKind::StackFault)},
        {"2^16384 still pending at the return", FaultKind::Overflow, fixture_overflow_left_pending,
         fixture_overflow_left_pending_at, fault_bit(FaultKind::Overflow)},
    };
    for (const Case& c : cases) {
        const auto control = static_cast<std::uint16_t>(kAllMasked & ~fault_bit(c.unmasked));
        const core::CaughtFault fault = core::run_catching_faults({control, kSseDefault}, c.work, nullptr);
        EXPECT_TRUE(fault.faulted) << c.name;
        EXPECT_EQ(fault.raised_unmasked, c.expected) << c.name;
        EXPECT_EQ(fault.instruction, address_of(c.at)) << c.name;
        if (!fault.faulted) core::x87::reset_and_load(kAllMasked);  // what a fixture left on the stack
    }
}

// The x87 instruction at `address`: its opcode and the reg field of its
// ModRM byte, which together name the operation.
struct Operation {
    int opcode;
    int reg;
};
Operation operation_at(std::uintptr_t address) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a code address
    const core::x87::Instruction at = core::x87::instruction_at(reinterpret_cast<const unsigned char*>(address));
    return {at.opcode, (at.modrm >> 3) & 7};
}

// Under the programs' setting the doubling past the largest power faults:
// single and double at the store (D9 /2 fst m32, DD /2 fst m64), extended
// at the multiplication (D8 /1 fmul m32). What the search stored before is
// in its variables: the doublings done and the largest power of two.
template <class T> void expect_xinf_caught(Operation faulting) {
    const core::FloatFormat& format = core::FormatOf<T>::value;
    T num = 0;
    T temp = 0;
    std::int32_t count = 0;
    auto xinf = [&] { core::Xinf(num, temp, count); };
    const core::CaughtFault fault = core::run_catching_faults({core::kFloatSetting, kSseDefault}, xinf);
    EXPECT_TRUE(fault.faulted);
    EXPECT_EQ(fault.raised_unmasked, fault_bit(FaultKind::Overflow));
    EXPECT_EQ(count, format.largest_power_exponent());
    EXPECT_EQ(temp, std::ldexp(T(1), format.largest_power_exponent()));
    const Operation at = operation_at(fault.instruction);
    EXPECT_EQ(at.opcode, faulting.opcode);
    EXPECT_EQ(at.reg, faulting.reg);
}

TEST(RunCatchingFaults, CatchesTheOverflowOfEachFormatsXinfWhereItOverflows) {
    expect_xinf_caught<float>({0xD9, 2});
    expect_xinf_caught<double>({0xDD, 2});
    expect_xinf_caught<long double>({0xD8, 1});
}

struct State {
    std::uint16_t x87_control;
    std::uint32_t mxcsr;
    std::uint16_t x87_flags;
};
State state_now() {
    return {static_cast<std::uint16_t>(core::x87::control_word() & ~core::x87::kReservedBit6), core::sse::mxcsr(),
            static_cast<std::uint16_t>(core::x87::status_word() & 0x7F)};
}

// sqrt(2), inexact: the precision flag raised where it is masked.
void raise_precision_flag(void* /*context*/) {
    asm volatile("fld1\n\tfadd %%st(0), %%st\n\tfsqrt\n\tfstp %%st(0)" : : : "st");
}

sigset_t mask_now() {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}
bool same_mask(const sigset_t& a, const sigset_t& b) {
    for (int signo = 1; signo < NSIG; ++signo)
        if (sigismember(&a, signo) != sigismember(&b, signo)) return false;
    return true;
}

// The setting loaded inside, whatever the caller had: the x87 word as given
// with no flag raised, the MXCSR as given with every SSE exception masked
// and its flags cleared. After it, faulted or not, the caller's x87 word and
// MXCSR (flags and all) again, no x87 flag raised, the same signal mask; and
// that again and again.
TEST(RunCatchingFaults, TheCallersSettingIsBackAfterEveryRunFaultedOrNot) {
    // The caller: rounding toward zero in 24 bits, all masked, the precision
    // flag raised; SSE rounding toward zero, FTZ and DAZ, the precision flag.
    constexpr core::FloatSetting kCaller = {0x0C3F, 0xFFE0};
    const struct Case {
        const char* name;
        core::FloatSetting setting;
        void (*work)(void*);
        bool faults;
        std::uint32_t mxcsr_inside;
    } cases[] = {
        {"program's setting, a fault", {core::kFloatSetting, kSseDefault}, fixture_overflow, true, kSseDefault},
        {"program's setting, a masked flag",
         {core::kFloatSetting, kSseDefault},
         raise_precision_flag,
         false,
         kSseDefault},
        {"SSE unmasked and flags given", {core::kFloatSetting, 0x603F}, fixture_one_by_zero, true, 0x7F80},
        {"all masked, no fault", {kAllMasked, 0x9FC0}, fixture_empty_pop, false, 0x9FC0},
    };
    const sigset_t mask_before = mask_now();
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            core::x87::load_control_word(kCaller.x87_control);
            raise_precision_flag(nullptr);
            core::sse::load_mxcsr(kCaller.mxcsr);
            struct Inside {
                void (*work)(void*);
                State state;
            } inside{c.work, {}};
            auto observed = [&inside] {
                inside.state = state_now();
                inside.work(nullptr);
            };
            const core::CaughtFault fault = core::run_catching_faults(c.setting, observed);
            const State after = state_now();
            core::x87::reset_and_load(kAllMasked);
            core::sse::load_mxcsr(kSseDefault);
            EXPECT_EQ(fault.faulted, c.faults) << c.name;
            EXPECT_EQ(inside.state.x87_control, c.setting.x87_control & ~core::x87::kReservedBit6) << c.name;
            EXPECT_EQ(inside.state.mxcsr, c.mxcsr_inside) << c.name;
            EXPECT_EQ(inside.state.x87_flags, 0) << c.name;
            EXPECT_EQ(after.x87_control, kCaller.x87_control) << c.name;
            EXPECT_EQ(after.mxcsr, kCaller.mxcsr) << c.name;
            EXPECT_EQ(after.x87_flags, 0) << c.name;
            EXPECT_TRUE(same_mask(mask_now(), mask_before)) << c.name;
        }
    }
}

// A call inside the work of another: a fault in the inner work returns from
// the inner call, with the outer's setting back; the outer goes on, and its
// own fault returns from it.
TEST(RunCatchingFaults, NestedCallsReturnEachItsOwnFault) {
    struct Outer {
        core::CaughtFault inner;
        std::uint16_t control_after_inner = 0;
    } outer;
    auto outer_work = [&outer] {
        const auto unmask_zero_divide = static_cast<std::uint16_t>(kAllMasked & ~fault_bit(FaultKind::ZeroDivide));
        outer.inner = core::run_catching_faults({unmask_zero_divide, kSseDefault}, fixture_one_by_zero, nullptr);
        outer.control_after_inner = static_cast<std::uint16_t>(core::x87::control_word() & ~core::x87::kReservedBit6);
        fixture_overflow(nullptr);
    };
    const core::CaughtFault fault = core::run_catching_faults({core::kFloatSetting, kSseDefault}, outer_work);
    EXPECT_TRUE(outer.inner.faulted);
    EXPECT_EQ(outer.inner.raised_unmasked, fault_bit(FaultKind::ZeroDivide));
    EXPECT_EQ(outer.inner.instruction, address_of(fixture_one_by_zero_at));
    EXPECT_EQ(outer.control_after_inner, core::kFloatSetting);
    EXPECT_TRUE(fault.faulted);
    EXPECT_EQ(fault.raised_unmasked, fault_bit(FaultKind::Overflow));
    EXPECT_EQ(fault.instruction, address_of(fixture_overflow_at));
}

// Where the kernel mapped the start of this executable (offset 0 of the
// file), from /proc/self/maps: a position-independent executable's first
// segment has the address 0 in the file.
std::uintptr_t executable_mapped_at() {
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) return 0;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // start-end, permissions, offset, device, inode, path
        std::istringstream in(line);
        std::string field[6];
        for (std::string& f : field) in >> f;
        if (field[5] == exe && std::stoull(field[2], nullptr, 16) == 0)
            return static_cast<std::uintptr_t>(std::stoull(field[0], nullptr, 16));
    }
    return 0;
}

TEST(CodeLocation, AnAddressRelativeToTheProgramIsItsOffsetFromWhereItIsMapped) {
    const std::uintptr_t base = executable_mapped_at();
    ASSERT_NE(base, 0U);
    const std::uintptr_t address = address_of(fixture_overflow_at);
    EXPECT_EQ(core::program_relative(address), address - base);
}

using RunCatchingFaultsDeathTest = ::testing::Test;

// Outside every call no x87 fault is taken, even once calls have run: the
// unit's SIGFPE ends the process by that signal.
TEST(RunCatchingFaultsDeathTest, AFaultOutsideEveryCallEndsTheProcessBySigfpe) {
    EXPECT_EXIT(
        {
            (void)core::run_catching_faults({core::kFloatSetting, kSseDefault}, fixture_overflow, nullptr);
            core::x87::load_control_word(core::kFloatSetting);
            fixture_overflow(nullptr);
            _exit(1);
        },
        ::testing::KilledBySignal(SIGFPE), "");
}

// SIGFPEs sent by a process: kill, sigqueue and tkill.
void send_sigfpe_three_ways() {
    kill(getpid(), SIGFPE);
    sigqueue(getpid(), SIGFPE, sigval{});
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGFPE);
}

int outside_seen = 0;
void count_outside(int /*signo*/, siginfo_t* info, void* /*context*/) {
    if (info->si_code <= 0) ++outside_seen;
}

// The disposition found at start is read once, when the signal owner
// installs: these tests run in a process of their own from the start.
class FreshProcessDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Sent while a call runs, a SIGFPE ignored at start stays ignored; the x87
// fault after them is caught all the same.
TEST_F(FreshProcessDeathTest, ASentSigfpeIgnoredAtStartStaysIgnored) {
    EXPECT_EXIT(
        {
            (void)std::signal(SIGFPE, SIG_IGN);
            core::start_float_unit();
            auto sent_then_fault = [] {
                send_sigfpe_three_ways();
                fixture_overflow(nullptr);
            };
            const core::CaughtFault fault = core::run_catching_faults(core::program_float_setting(), sent_then_fault);
            (void)std::fprintf(stderr, "outside=%d faulted=%d set=%u\n", outside_seen, int(fault.faulted),
                               unsigned(fault.raised_unmasked));
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "outside=0 faulted=1 set=8");
}

// A handler found at start is not called: a program finds none at exec, and
// a SIGFPE that is not an x87 fault ends the process like any ending signal,
// even while a call runs.
TEST_F(FreshProcessDeathTest, ASentSigfpeEndsTheProcessBySigfpeAfterTheEndingCallbacks) {
    EXPECT_EXIT(
        {
            struct sigaction found {};
            found.sa_sigaction = count_outside;
            found.sa_flags = SA_SIGINFO;
            sigaction(SIGFPE, &found, nullptr);
            core::start_float_unit();
            core::signals::before_end([] { (void)!write(STDERR_FILENO, "ending\n", 7); });
            auto sent = [] { kill(getpid(), SIGFPE); };
            (void)core::run_catching_faults(core::program_float_setting(), sent);
            _exit(1);
        },
        ::testing::KilledBySignal(SIGFPE), "^ending\n$");
}

// An integer division by zero done by the processor itself (in C++ it would
// be undefined behaviour, which the sanitizer build rightly reports).
int divide_by_zero() {
    int quotient = 7;
    int zero = 0;
    asm volatile("cltd\n\tidivl %[zero]" : "+a"(quotient), [zero] "+r"(zero) : : "edx", "cc");
    return quotient;
}

// Nor is an integer division's fault an x87 fault, even while a call runs.
TEST(RunCatchingFaultsDeathTest, AnIntegerDivisionFaultEndsTheProcessBySigfpe) {
    EXPECT_EXIT(
        {
            core::start_float_unit();
            auto divide = [] { (void)std::printf("%d", divide_by_zero()); };
            (void)core::run_catching_faults(core::program_float_setting(), divide);
            _exit(1);
        },
        ::testing::KilledBySignal(SIGFPE), "");
}

}  // namespace
