// The float environment and the searches, on the real x87 unit.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "core/fault_delivery.h"
#include "core/float_unit.h"
#include "core/searches.h"
#include "core/signals.h"
#include "core/x87.h"

namespace {

// Where a fault leaves things, for the death-test hooks to print.
float single_num;
float single_temp;
long double extended_num;
long double extended_temp;
double double_num;
double double_temp;
std::int32_t fault_count;

void start() {
    core::start_float_unit();
    core::deliver_faults_to([](core::FaultSet, std::uintptr_t) { _exit(99); });
}

// The first opcode byte of the faulting instruction: D9 is fstp m32, DD fstp
// m64, D8 an arithmetic operation with an m32 operand (here fmuls).
int opcode_at(std::uintptr_t address) {
    return *reinterpret_cast<const unsigned char*>(address);  // NOLINT(performance-no-int-to-ptr): a code address
}

TEST(FloatUnit, StartUpLoadsTheSetting) {
    start();
    EXPECT_TRUE(core::x87::is_387_or_later());
    start();
    EXPECT_EQ(core::program_setting(), core::kFloatSetting);
    EXPECT_TRUE(core::x87::same_setting(core::x87::control_word(), 0x1332));
    EXPECT_EQ(core::x87::control_word() & 0x0F3F, 0x0332);  // precision 64 bits, round to nearest, masks
}

TEST(FloatUnit, UnmaskedRaisedSetCountsTheStackFault) {
    struct Case {
        std::uint16_t status, control;
        core::FaultSet expected;
    } const cases[] = {
        {0x0008, 0x1332, 0x08},  // overflow alone
        {0x0028, 0x1332, 0x08},  // precision comes with it but is masked
        {0x0041, 0x1332, 0x41},  // stack fault: invalid operation and SF
        {0x0012, 0x1332, 0x00},  // underflow and denormal, both masked
        {0x0009, 0x1332, 0x09},  // invalid and overflow together
        {0x003F, 0x1300, 0x3F},  // everything unmasked
    };
    for (const Case& c : cases) EXPECT_EQ(core::unmasked_raised(c.status, c.control), c.expected) << c.status;
}

TEST(Rounding, StoresRoundToTheVariablesFormat) {
    start();
    float box = 0;
    float tiny = std::ldexp(1.0F, -24);
    core::x87::store_one_plus(box, tiny);
    EXPECT_EQ(box, 1.0F) << "1 + 2^-24 is a tie and goes to the even significand";
    tiny = std::ldexp(1.0F, -23);
    core::x87::store_one_plus(box, tiny);
    EXPECT_GT(box, 1.0F);

    std::int32_t count = 0;
    float num = std::ldexp(1.0F, -148);
    float temp = 0;
    core::x87::halve_round(num, temp, count);
    EXPECT_EQ(num, std::ldexp(1.0F, -149));
    core::x87::halve_round(num, temp, count);
    EXPECT_EQ(num, 0.0F);
    EXPECT_EQ(temp, std::ldexp(1.0F, -149));
    EXPECT_EQ(count, 2);

    long double lnum = std::ldexp(1.0L, -16444);
    long double ltemp = 0;
    core::x87::halve_round(lnum, ltemp, count);
    EXPECT_EQ(lnum, std::ldexp(1.0L, -16445));
    core::x87::halve_round(lnum, ltemp, count);
    EXPECT_EQ(lnum, 0.0L);
    EXPECT_EQ(core::x87::status_word() & 0x80, 0) << "no fault pending after gradual underflow";
}

// Seven or eight long doubles that the caller holds on the register stack
// across a block: the block must declare the registers it pushes, or the stack
// overflows, an unmasked invalid operation under the program's setting. The
// empty asm statements take the values in x87 registers ("f"), so they are
// there, not in memory, on both sides of the block.
volatile long double live_source[8] = {1, 2, 3, 4, 5, 6, 7, 8};

template <class Block> long double seven_live_across(Block block) {
    // NOLINTBEGIN(readability-isolate-declaration): seven of a kind
    long double a = live_source[0], b = live_source[1], c = live_source[2], d = live_source[3];
    long double e = live_source[4], f = live_source[5], g = live_source[6];
    // NOLINTEND(readability-isolate-declaration)
    asm volatile("" : : "f"(a), "f"(b), "f"(c), "f"(d), "f"(e), "f"(f), "f"(g));
    block();
    asm volatile("" : : "f"(a), "f"(b), "f"(c), "f"(d), "f"(e), "f"(f), "f"(g));
    return a + b + c + d + e + f + g;
}

template <class Block> long double eight_live_across(Block block) {
    // NOLINTBEGIN(readability-isolate-declaration): eight of a kind
    long double a = live_source[0], b = live_source[1], c = live_source[2], d = live_source[3];
    long double e = live_source[4], f = live_source[5], g = live_source[6], h = live_source[7];
    // NOLINTEND(readability-isolate-declaration)
    asm volatile("" : : "f"(a), "f"(b), "f"(c), "f"(d), "f"(e), "f"(f), "f"(g), "f"(h));
    block();
    asm volatile("" : : "f"(a), "f"(b), "f"(c), "f"(d), "f"(e), "f"(f), "f"(g), "f"(h));
    return a + b + c + d + e + f + g + h;
}

template <class T> int blocks_with_values_live() {
    int wrong = 0;
    T num = 1;
    T temp = 0;
    T box = 0;
    std::int32_t count = 0;
    const auto halve = [&] { core::x87::halve_round(num, temp, count); };
    const auto twice = [&] { core::x87::double_round(num, temp, count); };
    const auto one_plus = [&] { core::x87::store_one_plus(box, num); };
    wrong += seven_live_across(halve) != 28 || num != T(0.5);
    wrong += seven_live_across(one_plus) != 28 || box != T(1.5);
    wrong += seven_live_across(twice) != 28 || num != T(1);
    wrong += eight_live_across(halve) != 36 || num != T(0.5);
    wrong += eight_live_across(one_plus) != 36 || box != T(1.5);
    wrong += eight_live_across(twice) != 36 || num != T(1) || count != 4;
    return wrong;
}

using RoundsDeathTest = ::testing::Test;

TEST(RoundsDeathTest, TheCallersValuesOnTheRegisterStackSurviveEveryBlock) {
    EXPECT_EXIT(
        {
            start();
            const int wrong = blocks_with_values_live<float>() + blocks_with_values_live<double>() +
                              blocks_with_values_live<long double>();
            _exit(wrong == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

template <class T> struct Expected {
    std::int32_t x0_count;
    int x0_exponent;
    std::int32_t xeps_count;
    int xeps_exponent;
};

template <class T> void expect_searches(const Expected<T>& e) {
    start();
    T num = 0;
    T temp = 0;
    T box = 0;
    std::int32_t count = 0;
    const auto zero = core::X0(num, temp, count);
    EXPECT_EQ(zero.count, e.x0_count);
    EXPECT_EQ(count, e.x0_count);
    EXPECT_EQ(temp, std::ldexp(T(1), e.x0_exponent));
    EXPECT_EQ(zero.previous, temp);
    EXPECT_EQ(num, T(0));
    const auto eps = core::Xeps(num, temp, box, count);
    EXPECT_EQ(eps.count, e.xeps_count);
    EXPECT_EQ(temp, std::ldexp(T(1), e.xeps_exponent));
    EXPECT_EQ(box, T(1));
}

TEST(Searches, X0AndXepsOnEveryFormat) {
    expect_searches<float>({150, -149, 24, -23});
    expect_searches<double>({1075, -1074, 53, -52});
    expect_searches<long double>({16446, -16445, 64, -63});
}

// The hooks below print what the overflow left behind and end the child.
void print_single(core::FaultSet set, std::uintptr_t address) {
    (void)std::fprintf(stderr, "set=%u count=%d prev=%a num=%a op=%X cw=%X\n", set, fault_count, double(single_temp),
                       double(single_num), opcode_at(address), core::x87::control_word() & ~0x40U);
    _exit(0);
}
void print_double(core::FaultSet set, std::uintptr_t address) {
    (void)std::fprintf(stderr, "set=%u count=%d prev=%a num=%a op=%X\n", set, fault_count, double_temp, double_num,
                       opcode_at(address));
    _exit(0);
}
void print_extended(core::FaultSet set, std::uintptr_t address) {
    (void)std::fprintf(stderr, "set=%u count=%d prev=%La num=%La op=%X\n", set, fault_count, extended_temp,
                       extended_num, opcode_at(address));
    _exit(0);
}

using SearchesDeathTest = ::testing::Test;

TEST(SearchesDeathTest, XinfFaultsAtTheStoreForSingle) {
    EXPECT_EXIT(
        {
            core::start_float_unit();
            core::deliver_faults_to(print_single);
            core::Xinf(single_num, single_temp, fault_count);
            _exit(1);
        },
        ::testing::ExitedWithCode(0), "set=8 count=127 prev=0x1p\\+127 num=0x1p\\+127 op=D9 cw=1332");
}

TEST(SearchesDeathTest, XinfFaultsAtTheStoreForDouble) {
    EXPECT_EXIT(
        {
            core::start_float_unit();
            core::deliver_faults_to(print_double);
            core::Xinf(double_num, double_temp, fault_count);
            _exit(1);
        },
        ::testing::ExitedWithCode(0), "set=8 count=1023 prev=0x1p\\+1023 num=0x1p\\+1023 op=DD");
}

TEST(SearchesDeathTest, XinfFaultsAtTheMultiplicationForExtended) {
    EXPECT_EXIT(
        {
            core::start_float_unit();
            core::deliver_faults_to(print_extended);
            core::Xinf(extended_num, extended_temp, fault_count);
            _exit(1);
        },
        ::testing::ExitedWithCode(0), "set=8 count=16383 prev=0x8p\\+16380 num=0x8p\\+16380 op=D8");
}

int faults_seen = 0;
[[noreturn]] void fault_again(core::FaultSet set, std::uintptr_t /*address*/) {
    ++faults_seen;
    if (faults_seen == 3) {
        (void)std::fprintf(stderr, "faults=%d set=%u pending=%X\n", faults_seen, set, core::x87::status_word() & 0xBF);
        _exit(0);
    }
    core::Xinf(single_num, single_temp, fault_count);  // faults again, from inside the hook
    _exit(1);
}

TEST(SearchesDeathTest, DeliveryWorksAgainFromInsideTheHook) {
    EXPECT_EXIT(
        {
            core::start_float_unit();
            core::deliver_faults_to(fault_again);
            core::Xinf(single_num, single_temp, fault_count);
            _exit(1);
        },
        ::testing::ExitedWithCode(0), "faults=3 set=8 pending=0");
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
[[noreturn]] void print_after_outside(core::FaultSet set, std::uintptr_t /*address*/) {
    (void)std::fprintf(stderr, "outside=%d set=%u count=%d\n", outside_seen, set, fault_count);
    _exit(0);
}

// The disposition found at start is read once, when the signal owner
// installs: these tests run in a process of their own from the start.
class FreshProcessDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FreshProcessDeathTest, ASentSigfpeIgnoredAtStartStaysIgnored) {
    EXPECT_EXIT(
        {
            (void)std::signal(SIGFPE, SIG_IGN);
            core::start_float_unit();
            core::deliver_faults_to(print_after_outside);
            send_sigfpe_three_ways();
            core::Xinf(single_num, single_temp, fault_count);
            _exit(1);
        },
        ::testing::ExitedWithCode(0), "outside=0 set=8 count=127");
}

// A handler found at start is not called: a program finds none at exec, and
// a SIGFPE that is not an x87 fault ends the process like any ending signal.
TEST_F(FreshProcessDeathTest, ASentSigfpeEndsTheProcessBySigfpeAfterTheEndingCallbacks) {
    EXPECT_EXIT(
        {
            struct sigaction found {};
            found.sa_sigaction = count_outside;
            found.sa_flags = SA_SIGINFO;
            sigaction(SIGFPE, &found, nullptr);
            core::start_float_unit();
            core::deliver_faults_to(print_after_outside);
            core::signals::before_end([] { (void)!write(STDERR_FILENO, "ending\n", 7); });
            kill(getpid(), SIGFPE);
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

TEST(SearchesDeathTest, AnIntegerDivisionFaultEndsTheProcessBySigfpe) {
    EXPECT_EXIT(
        {
            start();
            start();  // installing twice changes nothing
            (void)std::printf("%d", divide_by_zero());
            _exit(1);
        },
        ::testing::KilledBySignal(SIGFPE), "");
}

}  // namespace
