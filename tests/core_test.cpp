// The float environment and the searches, on the real x87 unit.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/fault_catch.h"
#include "core/float_unit.h"
#include "core/searches.h"
#include "core/sse.h"
#include "core/x87.h"

namespace {

// The programs' setting: a fault would end the test binary by SIGFPE.
void start() { core::start_float_unit(); }

TEST(FloatUnit, StartUpLoadsTheSetting) {
    start();
    EXPECT_TRUE(core::x87::is_387_or_later());
    start();
    EXPECT_EQ(core::program_float_setting().x87_control, core::kFloatSetting);
    EXPECT_TRUE(core::x87::same_setting(core::x87::control_word(), 0x1332));
    EXPECT_EQ(core::x87::control_word() & 0x0F3F, 0x0332);  // precision 64 bits, round to nearest, masks
}

// The registers' values made from the table of their fields: the reset word
// as the unit loads it, and MXCSR's fields where the architecture puts them.
TEST(ControlFields, TheTableMakesTheRegistersValues) {
    start();
    core::x87::reset_and_load(core::kFloatSetting);
    std::uint16_t reset = 0;
    asm volatile("fninit\n\tfnstcw %[cw]"
                 : [cw] "=m"(reset)
                 :
                 : "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
    EXPECT_EQ(reset, core::x87::kResetControlWord);
    core::x87::reset_and_load(core::kFloatSetting);
    EXPECT_EQ(core::kPre387FloatSetting, 0x1330);
    EXPECT_EQ(core::sse::kAllExceptionMasks, 0x1F80U);
    EXPECT_EQ(core::sse::kExceptionFlags, 0x003FU);
    EXPECT_EQ(core::sse::kDenormalsAreZero, 0x0040U);
    EXPECT_EQ(core::sse::kFlushToZero, 0x8000U);
    EXPECT_EQ(core::sse::kRoundingControl.holding("toward_zero"), 0x6000U);
    EXPECT_EQ(core::x87::kRoundingControl.holding("up"), 0x0800U);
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
    const float one = 1;
    float tiny = std::ldexp(1.0F, -24);
    core::x87::store_sum(box, one, tiny);
    EXPECT_EQ(box, 1.0F) << "1 + 2^-24 is a tie and goes to the even significand";
    tiny = std::ldexp(1.0F, -23);
    core::x87::store_sum(box, one, tiny);
    EXPECT_GT(box, 1.0F);
    float product = 0;
    const float big = 0x1p100F;
    core::x87::store_product(product, big, tiny);
    EXPECT_EQ(product, 0x1p77F);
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

#if !defined(__clang__)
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
#endif

// Whether the caller's values survive `block` with seven of them live and
// with eight. clang refuses eight "f" operands in one asm statement ("more
// registers than available"), so it builds the seven alone; seven and the
// two registers every block pushes overflow the stack all the same.
template <class Block> bool values_survive(Block block) {
    bool survived = seven_live_across(block) == 28;
#if !defined(__clang__)
    survived = eight_live_across(block) == 36 && survived;
#endif
    return survived;
}

template <class T> int blocks_with_values_live() {
    int wrong = 0;
    T num = 1;
    T temp = 0;
    T box = 0;
    std::int32_t count = 0;
    const T one = 1;
    const T quarter = 0.25;
    const auto to_zero = [&] { core::x87::halve_to_zero(num, temp, 1); };
    const auto to_epsilon = [&] { core::x87::halve_to_epsilon(num, temp, box, 1); };
    const auto scale = [&] { core::x87::scale_while_exact(one, core::x87::kTwo, num, count, temp, 2); };
    const auto sum = [&] { core::x87::store_sum(box, one, quarter); };
    const auto product = [&] { core::x87::store_product(box, quarter, quarter); };
    wrong += !values_survive(to_zero) || num != T(0.5) || temp != T(0.5);  // the bound: not ended
    wrong += !values_survive(to_epsilon) || num != T(0.5) || box != T(1.5) || temp != T(1);
    wrong += !values_survive(scale) || num != T(4) || temp != T(2) || count != 2;
    wrong += !values_survive(sum) || box != T(1.25);
    wrong += !values_survive(product) || box != T(0.0625);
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
    const core::SearchEnd zero = core::X0(num, temp, count);
    EXPECT_EQ(zero.count, e.x0_count);
    EXPECT_EQ(count, e.x0_count);
    EXPECT_EQ(temp, std::ldexp(T(1), e.x0_exponent));
    EXPECT_TRUE(zero.ended);
    EXPECT_EQ(num, T(0));
    const core::SearchEnd eps = core::Xeps(num, temp, box, count);
    EXPECT_EQ(eps.count, e.xeps_count);
    EXPECT_EQ(count, e.xeps_count);
    EXPECT_TRUE(eps.ended);
    EXPECT_EQ(temp, std::ldexp(T(1), e.xeps_exponent));
    EXPECT_EQ(num, std::ldexp(T(1), e.xeps_exponent - 1));
    EXPECT_EQ(box, T(1));
}

TEST(Searches, X0AndXepsOnEveryFormat) {
    expect_searches<float>({150, -149, 24, -23});
    expect_searches<double>({1075, -1074, 53, -52});
    expect_searches<long double>({16446, -16445, 64, -63});
}

// The walks as the formats define them, one operation a block: each value
// loaded from memory, divided by 2 (not multiplied by ½) or doubled, stored
// at the format's width.
template <class T> void divide_by_two(T& out, const T& x) {
    if constexpr (sizeof(T) == 4)
        asm volatile("flds %[x]\n\tfdivs %[two]\n\tfstps %[out]\n\tfwait"
                     : [out] "=m"(out)
                     : [x] "m"(x), [two] "m"(core::x87::kTwo)
                     : "st");
    else if constexpr (sizeof(T) == 8)
        asm volatile("fldl %[x]\n\tfdivs %[two]\n\tfstpl %[out]\n\tfwait"
                     : [out] "=m"(out)
                     : [x] "m"(x), [two] "m"(core::x87::kTwo)
                     : "st");
    else
        asm volatile("fldt %[x]\n\tfdivs %[two]\n\tfstpt %[out]\n\tfwait"
                     : [out] "=m"(out)
                     : [x] "m"(x), [two] "m"(core::x87::kTwo)
                     : "st");
}
// GCC refuses SSE registers as clobbers where it does not target SSE (i386),
// and uses none there.
#ifdef __SSE__
#define TEST_XMM0 , "xmm0"
#else
#define TEST_XMM0
#endif
template <class T> void sse_divide_by_two(T& out, const T& x) {
    const T two = 2;
    if constexpr (sizeof(T) == 4)
        asm volatile("movss %[x], %%xmm0\n\tdivss %[two], %%xmm0\n\tmovss %%xmm0, %[out]"
                     : [out] "=m"(out)
                     : [x] "m"(x), [two] "m"(two)
                     : "memory" TEST_XMM0);
    else
        asm volatile("movsd %[x], %%xmm0\n\tdivsd %[two], %%xmm0\n\tmovsd %%xmm0, %[out]"
                     : [out] "=m"(out)
                     : [x] "m"(x), [two] "m"(two)
                     : "memory" TEST_XMM0);
}

template <class T> bool same_bits(const T& a, const T& b) {
    // The stored bits of the format alone (not the padding of long double).
    const std::size_t size = core::FormatOf<T>::value.storage_bits / 8;
    unsigned char bits_a[sizeof(T)] = {};
    unsigned char bits_b[sizeof(T)] = {};
    std::memcpy(bits_a, &a, size);
    std::memcpy(bits_b, &b, size);
    return std::memcmp(bits_a, bits_b, sizeof bits_a) == 0;
}

// The searches limreport makes beyond the programs', under a setting with
// every exception masked: the doubling past the largest power stores
// infinity, or rounding downward or toward zero the largest finite value,
// and leaves the largest power, built from its bits; the epsilon of the
// precision p in force, whatever the rounding; the largest finite value at
// that precision from both.
template <class T, class Unit> struct BeyondTheProgramsSearches {
    int precision;
    T stored;  // by the doubling past the largest power
    T num = 0;
    T temp = 0;
    std::int32_t count = 0;
    core::SearchEnd end{};
    T epsilon = 0;
    T largest = 0;

    // Their results against the formats' definitions: 0, or what differs.
    int differing() {
        const core::FloatFormat& f = core::FormatOf<T>::value;
        const T largest_power = core::power_of_two<T>(f.largest_power_exponent());
        const T eps = core::power_of_two<T>(1 - precision);
        const T largest_finite = std::ldexp(T(2) - eps, f.largest_power_exponent());
        int wrong = 0;
        wrong += end.ended && count == f.largest_power_exponent() + 1 && same_bits(num, stored) &&
                         same_bits(temp, largest_power)
                     ? 0
                     : 1;
        wrong += same_bits(epsilon, eps) ? 0 : 10;
        wrong += same_bits(largest, largest_finite) ? 0 : 100;
        return wrong;
    }
    void operator()() {
        end = core::Xinf<T, Unit>(num, temp, count);
        T half = 0;
        std::int32_t halvings = 0;
        const core::SearchEnd exact = core::exact_epsilon<T, Unit>(half, epsilon, halvings);
        if (!exact.ended || halvings != precision) epsilon = 0;
        core::largest_finite<T, Unit>(temp, epsilon, largest);
    }
};

template <class T, class Unit> int beyond_the_programs_that_differ(std::uint32_t setting, int precision, bool down) {
    const T stored =
        down ? std::ldexp(T(2) - core::power_of_two<T>(1 - (core::FormatOf<T>::value.kind == core::FloatKind::Extended
                                                                ? precision
                                                                : core::FormatOf<T>::value.significand_bits)),
                          core::FormatOf<T>::value.largest_power_exponent())
             : std::numeric_limits<T>::infinity();
    BeyondTheProgramsSearches<T, Unit> searches{precision, stored};
    const core::FloatSetting under = std::is_same_v<Unit, core::OnX87>
                                         ? core::FloatSetting{static_cast<std::uint16_t>(setting), 0x1F80}
                                         : core::FloatSetting{0x037F, setting};
    EXPECT_FALSE(core::run_catching_faults(under, searches).faulted);
    return searches.differing();
}

TEST(Searches, TheLargestPowerEpsilonAndLargestFiniteUnderEverySetting) {
    start();
    int wrong = 0;
    // Precision control 00, 10, 11 under each rounding, every exception
    // masked. A single or double is stored at its own width whatever the
    // precision, extended's result is the register's.
    const std::pair<std::uint32_t, int> precisions[] = {{0x0000, 24}, {0x0200, 53}, {0x0300, 64}};
    for (const auto& [field, bits] : precisions) {
        for (const std::uint32_t rounding : {0x0000U, 0x0400U, 0x0800U, 0x0C00U}) {
            const std::uint32_t control = 0x007F | field | rounding;
            const bool down = rounding == 0x0400 || rounding == 0x0C00;
            wrong += beyond_the_programs_that_differ<float, core::OnX87>(control, std::min(bits, 24), down);
            wrong += 1000 * beyond_the_programs_that_differ<double, core::OnX87>(control, std::min(bits, 53), down);
            wrong += 1000000 * beyond_the_programs_that_differ<long double, core::OnX87>(control, bits, down);
        }
    }
    // SSE with neither, either and both of FTZ and DAZ under each rounding.
    for (const std::uint32_t flags : {0x0000U, 0x8000U, 0x0040U, 0x8040U}) {
        for (const std::uint32_t rounding : {0x0000U, 0x2000U, 0x4000U, 0x6000U}) {
            const std::uint32_t mxcsr = 0x1F80 | flags | rounding;
            const bool down = rounding == 0x2000 || rounding == 0x6000;
            wrong += beyond_the_programs_that_differ<float, core::OnSse>(mxcsr, 24, down);
            wrong += 1000 * beyond_the_programs_that_differ<double, core::OnSse>(mxcsr, 53, down);
        }
    }
    EXPECT_EQ(wrong, 0);
}

// Every power of two of the format, from the largest down to the smallest
// subnormal, made exactly (std::ldexp) under the default setting.
template <class T> std::vector<T> every_power() {
    const core::FloatFormat& f = core::FormatOf<T>::value;
    std::vector<T> powers;
    for (int k = f.largest_power_exponent(); k >= f.smallest_subnormal_exponent(); --k)
        powers.push_back(std::ldexp(T(1), k));
    return powers;
}

// The powers built from bits are those std::ldexp makes, normal and
// subnormal alike.
template <class T> int powers_built_that_differ() {
    int wrong = 0;
    int k = core::FormatOf<T>::value.largest_power_exponent();
    for (const T& x : every_power<T>()) wrong += same_bits(core::power_of_two<T>(k--), x) ? 0 : 1;
    return wrong;
}

TEST(Formats, PowersOfTwoFromTheirBits) {
    EXPECT_EQ(powers_built_that_differ<float>(), 0);
    EXPECT_EQ(powers_built_that_differ<double>(), 0);
    EXPECT_EQ(powers_built_that_differ<long double>(), 0);
}

// How a walk ended, and the value it reports.
template <class T> struct Outcome {
    std::int32_t count;
    T previous;
    bool ended;
};

// Halve 1 that way, `bound` times at most, until `stops` holds for the half:
// how the walk ended, and the value its last round halved.
template <class T, class Divide, class Stops>
Outcome<T> reference_walk(Divide divide, Stops stops, std::int32_t bound) {
    T num = 1;
    T previous = 1;
    std::int32_t count = 0;
    while (count < bound) {
        std::memcpy(&previous, &num, sizeof num);
        divide(num, previous);
        ++count;
        if (stops(num)) return {count, previous, true};
    }
    return {count, previous, false};
}
// The walk to zero and the walk to epsilon done that way, with the bound of
// the searches or another.
template <class T, class Divide>
Outcome<T> reference_x0(Divide divide, std::int32_t bound = core::halvings_past_smallest<T>()) {
    const T zero = 0;
    return reference_walk<T>(
        divide, [&](const T& half) { return same_bits(half, zero); }, bound);
}
template <class T, class Divide, class Add>
Outcome<T> reference_xeps(Divide divide, Add add, std::int32_t bound = core::halvings_past_smallest<T>()) {
    const T one = 1;
    const auto one_plus_is_one = [&](const T& half) {
        T box = 0;
        add(box, one, half);
        return same_bits(box, one);
    };
    return reference_walk<T>(divide, one_plus_is_one, bound);
}

template <class T, class Unit> struct Walks {
    Outcome<T> x0;
    Outcome<T> xeps;
};

template <class T, class Unit> Walks<T, Unit> searched() {
    T num = 0;
    T temp = 0;
    T box = 0;
    std::int32_t count = 0;
    Walks<T, Unit> w{};
    const core::SearchEnd x0 = core::X0<T, Unit>(num, temp, count);
    w.x0 = {x0.count, temp, x0.ended};
    const core::SearchEnd xeps = core::Xeps<T, Unit>(num, temp, box, count);
    w.xeps = {xeps.count, temp, xeps.ended};
    return w;
}

// The loops themselves with other bounds.
template <class T> constexpr std::int32_t kLongerBound = core::halvings_past_smallest<T>() + 1;
template <class T, class Unit> Walks<T, Unit> walked(std::int32_t x0_bound, std::int32_t xeps_bound) {
    T num = 0;
    T temp = 0;
    T box = 0;
    Walks<T, Unit> w{};
    const core::x87::LoopEnd x0 = Unit::halve_to_zero(num, temp, x0_bound);
    w.x0 = {x0.count, temp, x0.ended};
    const core::x87::LoopEnd xeps = Unit::halve_to_epsilon(num, temp, box, xeps_bound);
    w.xeps = {xeps.count, temp, xeps.ended};
    return w;
}

template <class T> bool same_outcome(const Outcome<T>& a, const Outcome<T>& b) {
    return a.count == b.count && a.ended == b.ended && (!a.ended || same_bits(a.previous, b.previous));
}

// The scaling walk that reloads each value and divides it by 2 (`divide`)
// or doubles it on the unit, where a round is exact when undoing it gives
// back the value before: its count, the value before its last round (which
// the loops build from bits for extended and on SSE) and its last store.
template <class T> struct Scaled {
    std::int32_t count;
    T previous;
    T last;
};
template <class T, class Unit, class Divide>
Scaled<T> reference_scale(const T& start, bool halving, std::int32_t bound, Divide divide) {
    const T two = 2;
    T value = start;
    T previous = start;
    std::int32_t count = 0;
    while (count < bound) {
        std::memcpy(&previous, &value, sizeof value);
        T back = 0;
        if (halving) {
            divide(value, previous);
            Unit::store_product(back, value, two);
        } else {
            Unit::store_product(value, previous, two);
            divide(back, value);
        }
        ++count;
        if (!same_bits(back, previous)) break;
    }
    return {count, previous, value};
}

// Multiplying by ½ halves exactly as dividing by 2 does, and keeping the value
// in a register between rounds stores what reloading it stores: for every
// power of each format, under every precision and rounding control, the
// halves are bit-identical and the searches end at the same count with the
// same value (or do not end) as the walks that divide and reload; the search
// to epsilon within its shorter bound ends wherever the walk to zero's bound
// would have let it, and the smallest normal built from its bits is the
// value that halving 1 gives.
// On one unit, under each of its settings (loaded by `load`): the halves by
// ½ and by `divide`, and the searches against the reloading walks.
template <class T, class Unit, class Load, class Divide>
int halvings_that_differ(const std::vector<std::uint32_t>& settings, Load load, Divide divide) {
    const std::vector<T> powers = every_power<T>();
    int wrong = 0;
    for (const std::uint32_t setting : settings) {
        load(setting);
        for (const T& x : powers) {
            T by_half = 0;
            T by_two = 0;
            const T half = 0.5;
            Unit::store_product(by_half, x, half);
            divide(by_two, x);
            wrong += same_bits(by_half, by_two) ? 0 : 1;
        }
        const auto add = [](T& out, const T& a, const T& b) { Unit::store_sum(out, a, b); };
        const Walks<T, Unit> w = searched<T, Unit>();
        wrong += same_outcome(w.x0, reference_x0<T>(divide)) ? 0 : 100;
        // The search to epsilon has a bound of its own, shorter than the walk
        // to zero's: where the reloading walk ends within the longer bound,
        // the search ends with it; where it does not, the search does not
        // either, at its own bound as the reloading walk with that bound.
        const Outcome<T> long_walk = reference_xeps<T>(divide, add);
        const Outcome<T> at_bound = reference_xeps<T>(divide, add, Unit::template epsilon_bound<T>());
        wrong += same_outcome(w.xeps, long_walk.ended ? long_walk : at_bound) ? 0 : 10000;
        // The smallest normal: 1 + eps halved while exact, and 1 halved one
        // round fewer than that, both by the reloading walks.
        const T one = 1;
        const T eps =
            long_walk.ended ? long_walk.previous : std::ldexp(one, 1 - core::FormatOf<T>::value.significand_bits);
        T one_plus_eps = 0;
        Unit::store_sum(one_plus_eps, one, eps);
        const Scaled<T> normal_walk =
            reference_scale<T, Unit>(one_plus_eps, true, core::halvings_past_normal<T>(), divide);
        const Scaled<T> to_normal = reference_scale<T, Unit>(one, true, normal_walk.count, divide);
        T num = 0;
        T temp = 0;
        std::int32_t count = 0;
        const core::SearchEnd norm = core::Xnorm<T, Unit>(num, temp, eps, count);
        wrong += norm.count == normal_walk.count && count == norm.count && same_bits(temp, to_normal.previous) &&
                         same_bits(num, normal_walk.last)
                     ? 0
                     : 1000000;
        // The bounds one longer than the searches' (of the other parity: a
        // walk in pairs then ends in the other round of its pair), the round
        // where the walk ends (it ends in its bound's round) and one fewer
        // (it runs into its bound a round short).
        const std::int32_t x0_end = reference_x0<T>(divide).count;
        const std::int32_t xeps_end = long_walk.count;
        const std::pair<std::int32_t, std::int32_t> bounds[] = {
            {kLongerBound<T>, kLongerBound<T>}, {x0_end, xeps_end}, {x0_end - 1, xeps_end - 1}};
        for (const auto& [x0_bound, xeps_bound] : bounds) {
            const Walks<T, Unit> other = walked<T, Unit>(x0_bound, xeps_bound);
            wrong += same_outcome(other.x0, reference_x0<T>(divide, x0_bound)) ? 0 : 100;
            wrong += same_outcome(other.xeps, reference_xeps<T>(divide, add, xeps_bound)) ? 0 : 10000;
        }
    }
    return wrong;
}

// Every field value of `outer` with every one of `inner`.
std::vector<std::uint32_t> every_pair(std::initializer_list<std::uint32_t> outer,
                                      std::initializer_list<std::uint32_t> inner) {
    std::vector<std::uint32_t> pairs;
    for (const std::uint32_t a : outer)
        for (const std::uint32_t b : inner) pairs.push_back(a | b);
    return pairs;
}

// scale_while_exact on one unit, under each of its settings, against the
// reloading walk: halving 1 + eps past the smallest normal, 1 down to it,
// and doubling 1 past the largest power (overflow masked).
template <class T, class Unit, class Load, class Divide>
int scalings_that_differ(const std::vector<std::uint32_t>& settings, Load load, Divide divide) {
    int wrong = 0;
    for (const std::uint32_t setting : settings) {
        load(setting);
        const T one = 1;
        const T eps = std::ldexp(T(1), 1 - core::FormatOf<T>::value.significand_bits);
        T one_plus_eps = 0;
        Unit::store_sum(one_plus_eps, one, eps);
        const struct {
            T start;
            bool halving;
            std::int32_t bound;
        } walks[] = {{one_plus_eps, true, core::halvings_past_normal<T>()},
                     {one, true, core::halvings_past_normal<T>()},
                     {one, false, core::doublings_past_largest<T>()}};
        for (const auto& w : walks) {
            Scaled<T> got{0, 0, 0};
            const float& factor = w.halving ? core::x87::kHalf : core::x87::kTwo;
            got.count = Unit::scale_while_exact(w.start, factor, got.last, got.count, got.previous, w.bound);
            const Scaled<T> want = reference_scale<T, Unit>(w.start, w.halving, w.bound, divide);
            wrong += got.count == want.count && same_bits(got.previous, want.previous) && same_bits(got.last, want.last)
                         ? 0
                         : 1;
        }
    }
    return wrong;
}

// The x87 under precision control 24, 53 and 64 bits, each under the four
// roundings, every exception masked; the programs' setting back after.
template <class T, class Check> int on_every_x87_setting(Check check) {
    const int wrong = check(
        every_pair({0x0000U, 0x0200U, 0x0300U}, {0x0000U, 0x0400U, 0x0800U, 0x0C00U}),
        [](std::uint32_t control) { core::x87::reset_and_load(static_cast<std::uint16_t>(0x007F | control)); },
        [](T& out, const T& x) { divide_by_two(out, x); });
    core::x87::reset_and_load(core::kFloatSetting);
    return wrong;
}
// SSE with neither, either and both of FTZ and DAZ, each under the four
// roundings, every exception masked; the MXCSR found back after.
template <class T, class Check> int on_every_sse_setting(Check check) {
    using core::sse::kDenormalsAreZero;
    using core::sse::kFlushToZero;
    const std::uint32_t found = core::sse::mxcsr();
    const int wrong = check(
        every_pair({0x0000U, kFlushToZero, kDenormalsAreZero, kFlushToZero | kDenormalsAreZero},
                   {0x0000U, 0x2000U, 0x4000U, 0x6000U}),
        [](std::uint32_t flags) { core::sse::load_mxcsr(core::sse::kAllExceptionMasks | flags); },
        [](T& out, const T& x) { sse_divide_by_two(out, x); });
    core::sse::load_mxcsr(found);
    return wrong;
}

template <class T> int x87_halvings_that_differ() {
    return on_every_x87_setting<T>([](const auto& settings, auto load, auto divide) {
        return halvings_that_differ<T, core::OnX87>(settings, load, divide);
    });
}
template <class T> int sse_halvings_that_differ() {
    return on_every_sse_setting<T>([](const auto& settings, auto load, auto divide) {
        return halvings_that_differ<T, core::OnSse>(settings, load, divide);
    });
}
template <class T> int x87_scalings_that_differ() {
    return on_every_x87_setting<T>([](const auto& settings, auto load, auto divide) {
        return scalings_that_differ<T, core::OnX87>(settings, load, divide);
    });
}
template <class T> int sse_scalings_that_differ() {
    return on_every_sse_setting<T>([](const auto& settings, auto load, auto divide) {
        return scalings_that_differ<T, core::OnSse>(settings, load, divide);
    });
}

TEST(Searches, ScalingStopsAtTheFirstInexactRoundLikeTheReloadingWalk) {
    EXPECT_EQ(x87_scalings_that_differ<float>(), 0);
    EXPECT_EQ(x87_scalings_that_differ<double>(), 0);
    EXPECT_EQ(x87_scalings_that_differ<long double>(), 0);
    EXPECT_EQ(sse_scalings_that_differ<float>(), 0);
    EXPECT_EQ(sse_scalings_that_differ<double>(), 0);
}

TEST(Searches, HalvingByHalfIsDividingByTwoForEveryPowerInEveryMode) {
    EXPECT_EQ(x87_halvings_that_differ<float>(), 0);
    EXPECT_EQ(x87_halvings_that_differ<double>(), 0);
    EXPECT_EQ(x87_halvings_that_differ<long double>(), 0);
    EXPECT_EQ(sse_halvings_that_differ<float>(), 0);
    EXPECT_EQ(sse_halvings_that_differ<double>(), 0);
}

}  // namespace
