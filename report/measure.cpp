// Every search runs inside run_catching_faults, the one place where a setting
// other than limreport's own is in force. Inside it the searches' loops work
// on plain memory (the Walk below); the values they leave are copied with
// std::memcpy, and only after it returns, under limreport's own setting, where
// every exception is masked. A float or double copied through the x87 (as
// i386 code copies them) is loaded, and loading a subnormal raises the
// denormal exception: under a word that unmasks it, the copy would fault,
// and a search would seem to end in a fault it did not raise.
#include "report/measure.h"

#include <cmath>
#include <cstring>

#include "core/code_location.h"
#include "core/fault_catch.h"
#include "core/searches.h"
#include "core/sse.h"
#include "core/x87.h"
#include "report/settings.h"

namespace report {
namespace {

using core::CaughtFault;
using core::FloatSetting;
using core::run_catching_faults;

constexpr std::uint16_t kDefaultControl = core::x87::kResetControlWord;
constexpr std::uint32_t kDefaultMxcsr = core::sse::kAllExceptionMasks;

using core::kHalf;
using core::kMinusOne;
using core::kTwo;

// The stored bits compared as integers, as the loops compare them.
template <class T> bool same_bits(const T& a, const T& b) {
    return core::x87::StoredWords<T>::of(a) == core::x87::StoredWords<T>::of(b);
}

template <class T> Value value_of(const T& x) {
    Value v{std::in_place_type<T>};
    std::memcpy(&std::get<T>(v), &x, sizeof x);
    return v;
}

template <class T> void copy(T& to, const T& from) { std::memcpy(&to, &from, sizeof to); }

// A search that faulted, ran into its bound, or ended with `previous`.
template <class T> Limit limit_of(const CaughtFault& fault, const core::x87::LoopEnd& end, const T& previous) {
    if (fault.faulted) return {LimitEnd::Fault, {}, 0, fault.raised_unmasked};
    if (!end.ended) return {LimitEnd::DoesNotEnd, {}, end.count, 0};
    return {LimitEnd::Value, value_of(previous), end.count, 0};
}

// The setting a search on `Unit` runs under: the x87 control word or the
// MXCSR given, limreport's own for the other unit.
template <class Unit> FloatSetting setting_for(std::uint32_t setting) {
    if constexpr (std::is_same_v<Unit, core::OnX87>) return {static_cast<std::uint16_t>(setting), kDefaultMxcsr};
    return {kDefaultControl, setting};
}

// The variables of one format's searches, written only through the loops'
// memory operands and std::memcpy: each round's store, the one before it, 1
// plus the current value (the walk to epsilon's sum) and the epsilon that the
// smallest normal and the largest finite value are built with.
template <class T> struct Walk {
    T current = 0;
    T previous = 0;
    T one_plus = 0;
    T epsilon = 0;
    core::x87::LoopEnd end{};
    std::int32_t count = 0;
};

// The largest finite value's operands and result, for the same reason.
template <class T> struct LargestFinite {
    T largest_power = 0;
    T minus_epsilon = 0;
    T significand = 0;
    T product = 0;
};

// The epsilon of the precision in force, whatever the rounding direction: 1
// halved while (1 + x) − 1 == x holds exactly, the last x for which it
// holds. 1 + x is exact for every power down to epsilon and for none below,
// and (1 + x) − 1 is always exact (1 is at least half of 1 + x), so no
// rounding direction moves the end, and FTZ and DAZ do not touch values this
// large. Halving 1 as many times as the format has significand bits makes
// 1 + x inexact at any precision the format can be rounded to.
template <class T, class Unit> struct ExactEpsilon {
    T x = 1;
    T next = 0;
    T sum = 0;
    T difference = 0;
    bool ended = false;

    void operator()() {
        for (int i = 0; i < core::FormatOf<T>::value.significand_bits; ++i) {
            Unit::store_product(next, x, kHalf<T>);
            Unit::store_sum(sum, core::kOne<T>, next);
            Unit::store_sum(difference, sum, kMinusOne<T>);
            if (!same_bits(difference, next)) {
                ended = true;
                return;
            }
            copy(x, next);
        }
    }
};

// The epsilon of the format at the precision the setting names (the format's
// own for the reserved precision control), for when the unit could not
// measure it: the precision exception is unmasked, and the first inexact sum
// faults. It is never larger than the epsilon in force, so 2 − it is either
// exact or inexact, and then faults too: it never yields a false value.
template <class T, class Unit> T named_epsilon(std::uint32_t setting) {
    int bits = core::FormatOf<T>::value.significand_bits;
    if constexpr (std::is_same_v<Unit, core::OnX87>) {
        const int named = decode_x87(static_cast<std::uint16_t>(setting)).precision_bits;
        if (named != 0 && named < bits) bits = named;
    }
    return core::normal_power_of_two<T>(1 - bits);
}

template <class T, class Unit> FormatLimits measure_format(std::uint32_t setting) {
    const FloatSetting under = setting_for<Unit>(setting);
    FormatLimits f{};
    f.kind = core::FormatOf<T>::value.kind;
    Walk<T> w;

    auto to_zero = [&w] { w.end = Unit::halve_to_zero(w.current, w.previous, core::halvings_past_smallest<T>()); };
    const CaughtFault zero_fault = run_catching_faults(under, to_zero);
    f.smallest_subnormal = limit_of(zero_fault, w.end, w.previous);

    ExactEpsilon<T, Unit> exact;
    const bool exact_measured = !run_catching_faults(under, exact).faulted && exact.ended;

    // Bounded where nothing can change any more (core/searches.h): rounding
    // upward, 1 + x stays above 1 for every x the walk can still reach.
    auto to_epsilon = [&w] {
        w.end = Unit::halve_to_epsilon(w.current, w.previous, w.one_plus, Unit::template epsilon_bound<T>());
    };
    const CaughtFault epsilon_fault = run_catching_faults(under, to_epsilon);
    f.epsilon = limit_of(epsilon_fault, w.end, w.previous);
    // Rounding upward, 1 + x never returns to 1: a walk that ends elsewhere
    // than at epsilon ended only because FTZ or DAZ flushed its half to zero,
    // and has not measured epsilon.
    if (f.epsilon.end == LimitEnd::Value && exact_measured && !same_bits(w.previous, exact.x))
        f.epsilon = {LimitEnd::DoesNotEnd, {}, w.end.count, 0};

    // The epsilon of the precision in force, for the smallest normal and the
    // largest finite value.
    if (exact_measured) {
        copy(w.epsilon, exact.x);
    } else {
        const T named = named_epsilon<T, Unit>(setting);
        copy(w.epsilon, named);
    }

    // 1 + eps halved while every halving is exact; the smallest normal is 1
    // halved one time fewer than the rounds that took.
    auto to_normal = [&w] {
        Unit::store_sum(w.one_plus, core::kOne<T>, w.epsilon);
        (void)Unit::scale_while_exact(w.one_plus, core::x87::kHalf, w.current, w.count, w.previous,
                                      core::halvings_past_normal<T>());
    };
    const CaughtFault normal_fault = run_catching_faults(under, to_normal);
    if (normal_fault.faulted) {
        f.smallest_normal = limit_of(normal_fault, w.end, w.previous);
    } else {
        const T normal = core::normal_power_of_two<T>(1 - w.count);
        f.smallest_normal = {LimitEnd::Value, value_of(normal), w.count, 0};
    }

    // 1 doubled while each store is the exact double of the one before. The
    // loop counts into w.count and stores into w.current, so that where the
    // doubling past the largest power faults, the doublings done and the last
    // stored power are in memory (the faulting store does not write); where
    // it does not fault, w.current holds what the unit stored instead.
    w.count = 0;
    auto to_overflow = [&w] {
        (void)Unit::scale_while_exact(core::kOne<T>, core::x87::kTwo, w.current, w.count, w.previous,
                                      core::doublings_past_largest<T>());
    };
    const CaughtFault overflow = run_catching_faults(under, to_overflow);
    if (overflow.faulted) {
        f.overflow.faulted = true;
        f.overflow.fault = overflow.raised_unmasked;
        f.overflow.offset = core::program_relative(overflow.instruction);
        const auto* code =
            reinterpret_cast<const unsigned char*>(overflow.instruction);  // NOLINT(performance-no-int-to-ptr)
        const core::x87::Instruction at = core::x87::instruction_at(code);
        f.overflow.opcode[0] = at.opcode;
        f.overflow.opcode[1] = at.modrm;
        if ((overflow.raised_unmasked & core::fault_bit(core::FaultKind::Overflow)) != 0)
            f.largest_power_of_two = {LimitEnd::Value, value_of(w.current), core::power_that_overflowed(w.count), 0};
        else
            f.largest_power_of_two = limit_of(overflow, w.end, w.current);
    } else {
        f.overflow.stored = value_of(w.current);
        // Every store before the last was compared with the bits of its power
        // of two and matched: the value before the last doubling is the
        // power those bits make, as it was stored (not the register halved:
        // valgrind's amd64 x87 registers are doubles, which hold inf there).
        const T power = core::normal_power_of_two<T>(w.count - 1);
        f.largest_power_of_two = {LimitEnd::Value, value_of(power), w.count, 0};
    }

    // The largest power times 2 − eps, the largest significand at the
    // precision in force: 2 − eps has exactly that many significant bits and
    // the product only moves the exponent, so both are exact and no rounding
    // direction can change them.
    if (f.largest_power_of_two.end == LimitEnd::Value) {
        LargestFinite<T> operands;
        copy(operands.largest_power, std::get<T>(f.largest_power_of_two.value));
        const T minus_epsilon = -w.epsilon;
        copy(operands.minus_epsilon, minus_epsilon);
        auto finite = [&operands] {
            Unit::store_sum(operands.significand, kTwo<T>, operands.minus_epsilon);
            Unit::store_product(operands.product, operands.largest_power, operands.significand);
        };
        const CaughtFault fault = run_catching_faults(under, finite);
        f.largest_finite = fault.faulted ? Limit{LimitEnd::Fault, {}, 0, fault.raised_unmasked}
                                         : Limit{LimitEnd::Value, value_of(operands.product), 1, 0};
    } else {
        f.largest_finite = f.largest_power_of_two;
    }
    return f;
}

template <class Work> void run_under(const FloatSetting& setting, Work& work) {
    (void)run_catching_faults(setting, work);
}

}  // namespace

UnitLimits measure_x87(std::uint16_t control) {
    UnitLimits u{Unit::X87, control, 0, {}};
    auto read = [&u] { u.read_back = core::x87::control_word(); };
    run_under({control, kDefaultMxcsr}, read);
    u.formats.push_back(measure_format<float, core::OnX87>(control));
    u.formats.push_back(measure_format<double, core::OnX87>(control));
    u.formats.push_back(measure_format<long double, core::OnX87>(control));
    return u;
}

UnitLimits measure_sse(std::uint32_t mxcsr) {
    UnitLimits u{Unit::Sse, mxcsr, 0, {}};
    auto read = [&u] { u.read_back = core::sse::mxcsr(); };
    run_under({kDefaultControl, mxcsr}, read);
    u.formats.push_back(measure_format<float, core::OnSse>(mxcsr));
    u.formats.push_back(measure_format<double, core::OnSse>(mxcsr));
    return u;
}

Probes measure_probes() {
    Probes p{};
    auto read = [&p] { p.kept_read_back = core::x87::control_word(); };
    run_under({core::kFloatSetting, kDefaultMxcsr}, read);
    // Precision control 00, 10, 11: 24, 53 and 64 bits.
    const std::uint16_t precision[3] = {0x0000, 0x0200, 0x0300};
    for (int i = 0; i < 3; ++i) {
        const auto control = static_cast<std::uint16_t>(0x007F | precision[i]);
        Walk<long double> w;
        auto to_epsilon = [&w] {
            w.end = core::OnX87::halve_to_epsilon(w.current, w.previous, w.one_plus,
                                                  core::OnX87::epsilon_bound<long double>());
        };
        const CaughtFault fault = run_catching_faults({control, kDefaultMxcsr}, to_epsilon);
        p.extended_epsilon_at[i] = limit_of(fault, w.end, w.previous);
    }
    // 3·2^-54 is three quarters of double's epsilon: 1 plus it lies between
    // 1 and 1 + 2^-52, nearer the latter.
    const double bit = std::ldexp(3.0, -1 - core::FormatOf<double>::value.significand_bits);
    const double minus_bit = -bit;
    for (unsigned rc = 0; rc < 4; ++rc) {
        double* x87_sums_out = p.x87_rounded[rc];
        auto x87_sums = [x87_sums_out, &bit, &minus_bit] {
            core::OnX87::store_sum(x87_sums_out[0], core::kOne<double>, bit);
            core::OnX87::store_sum(x87_sums_out[1], kMinusOne<double>, minus_bit);
        };
        run_under({static_cast<std::uint16_t>(kDefaultControl | (rc << 10)), kDefaultMxcsr}, x87_sums);
        double* sse_sums_out = p.sse_rounded[rc];
        auto sse_sums = [sse_sums_out, &bit, &minus_bit] {
            core::OnSse::store_sum(sse_sums_out[0], core::kOne<double>, bit);
            core::OnSse::store_sum(sse_sums_out[1], kMinusOne<double>, minus_bit);
        };
        run_under({kDefaultControl, kDefaultMxcsr | (rc << 13)}, sse_sums);
    }
    const auto halved_to_zero = [](std::uint32_t mxcsr, auto zero) {
        using T = decltype(zero);
        Walk<T> w;
        auto to_zero = [&w] {
            w.end = core::OnSse::halve_to_zero(w.current, w.previous, core::halvings_past_smallest<T>());
        };
        const CaughtFault fault = run_catching_faults({kDefaultControl, mxcsr}, to_zero);
        return limit_of(fault, w.end, w.previous);
    };
    p.sse_smallest_subnormal[0] = halved_to_zero(kDefaultMxcsr, 0.0F);
    p.sse_smallest_subnormal[1] = halved_to_zero(kDefaultMxcsr, 0.0);
    p.sse_double_x0_flush_to_zero = halved_to_zero(kDefaultMxcsr | core::sse::kFlushToZero, 0.0);
    p.sse_double_x0_denormals_are_zero = halved_to_zero(kDefaultMxcsr | core::sse::kDenormalsAreZero, 0.0);
    return p;
}

FoundSettings read_found_settings() { return {core::x87::control_word(), core::sse::mxcsr()}; }

void load_default_settings() {
    core::x87::reset_and_load(kDefaultControl);
    core::sse::load_mxcsr(kDefaultMxcsr);
}

}  // namespace report
