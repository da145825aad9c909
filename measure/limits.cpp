// Every search runs inside run_catching_faults, under the setting measured.
// The searches return integers alone and leave their values in a Walk's
// variables, which are copied with std::memcpy, and only after
// run_catching_faults has returned, under the caller's own setting, where
// every exception is masked. A float or double copied through the x87 (as
// i386 code copies them) is loaded, and loading a subnormal raises the
// denormal exception: under a word that unmasks it, the copy would fault,
// and a search would seem to end in a fault it did not raise.
#include "measure/limits.h"

#include <cstring>
#include <type_traits>

#include "core/code_location.h"
#include "core/fault_catch.h"
#include "core/searches.h"
#include "measure/walk.h"

namespace measure {
namespace {

using core::CaughtFault;
using core::FloatSetting;
using core::run_catching_faults;

// The stored bits compared as integers, as the loops compare them.
template <class T> bool same_bits(const T& a, const T& b) {
    return core::x87::StoredWords<T>::of(a) == core::x87::StoredWords<T>::of(b);
}

template <class T> void copy(T& to, const T& from) { std::memcpy(&to, &from, sizeof to); }

// The setting a search on `OnUnit` runs under: the x87 control word or the
// MXCSR given, the own setting's for the other unit.
template <class OnUnit> FloatSetting setting_for(std::uint32_t setting) {
    if constexpr (std::is_same_v<OnUnit, core::OnX87>) return {static_cast<std::uint16_t>(setting), kOwnSetting.mxcsr};
    return {kOwnSetting.x87_control, setting};
}

// The operands and result of the largest finite value, written as a
// Walk's are.
template <class T> struct LargestFinite {
    T largest_power = 0;
    T epsilon = 0;
    T product = 0;
};

// The epsilon of the format at the precision the setting names (the format's
// own for the reserved precision control), for when the unit could not
// measure it: the precision exception is unmasked, and the first inexact sum
// faults. It is never larger than the epsilon in force, so 2 − it is either
// exact or inexact, and then faults too: it never yields a false value.
template <class T, class OnUnit> T named_epsilon(std::uint32_t setting) {
    int bits = core::FormatOf<T>::value.significand_bits;
    if constexpr (std::is_same_v<OnUnit, core::OnX87>) {
        const int named = core::x87::kPrecisionBits[core::x87::kPrecisionControl.bits.in(setting)];
        if (named != 0 && named < bits) bits = named;
    }
    return core::normal_power_of_two<T>(1 - bits);
}

// How the doubling past the largest power ended, and the largest power.
template <class T> void overflow_end(const CaughtFault& fault, const Walk<T>& w, FormatLimits& f) {
    Limit& largest = f[LimitId::LargestPowerOfTwo];
    if (!fault.faulted) {
        f.overflow.stored = value_of(w.num);
        largest = {LimitEnd::Value, value_of(w.temp), w.count, 0};
        return;
    }
    f.overflow.faulted = true;
    f.overflow.fault = fault.raised_unmasked;
    f.overflow.offset = core::program_relative(fault.instruction);
    const auto* code = reinterpret_cast<const unsigned char*>(fault.instruction);  // NOLINT(performance-no-int-to-ptr)
    const core::x87::Instruction at = core::x87::instruction_at(code);
    f.overflow.opcode[0] = at.opcode;
    f.overflow.opcode[1] = at.modrm;
    // The faulting store did not write: the last power stored is in temp.
    if ((fault.raised_unmasked & core::fault_bit(core::FaultKind::Overflow)) != 0)
        largest = {LimitEnd::Value, value_of(w.temp), core::power_that_overflowed(w.count), 0};
    else
        largest = limit_of(fault, w.end, w.temp);
}

// read_back: the setting as the unit read it back, which the walk to
// epsilon's bound depends on.
template <class T, class OnUnit> FormatLimits measure_format(std::uint32_t setting, std::uint32_t read_back) {
    const FloatSetting under = setting_for<OnUnit>(setting);
    FormatLimits f{};
    f.kind = core::FormatOf<T>::value.kind;

    Walk<T> zero;
    auto to_zero = [&zero] { zero.end = core::X0<T, OnUnit>(zero.num, zero.temp, zero.count); };
    f[LimitId::SmallestSubnormal] = limit_of(run_catching_faults(under, to_zero), zero.end, zero.temp);

    Walk<T> exact;
    auto exactly = [&exact] { exact.end = core::exact_epsilon<T, OnUnit>(exact.num, exact.temp, exact.count); };
    const bool exact_measured = !run_catching_faults(under, exactly).faulted && exact.end.ended;

    Walk<T> eps;
    const std::int32_t epsilon_bound = OnUnit::template epsilon_bound<T>(read_back);
    auto to_epsilon = [&eps, epsilon_bound] {
        eps.end = core::Xeps<T, OnUnit>(eps.num, eps.temp, eps.box, eps.count, epsilon_bound);
    };
    Limit& epsilon = f[LimitId::Epsilon];
    epsilon = limit_of(run_catching_faults(under, to_epsilon), eps.end, eps.temp);
    // Rounding upward, 1 + x never returns to 1: a walk that ends elsewhere
    // than at epsilon ended only because FTZ or DAZ flushed its half to zero,
    // and has not measured epsilon.
    if (epsilon.end == LimitEnd::Value && exact_measured && !same_bits(eps.temp, exact.temp))
        epsilon = {LimitEnd::DoesNotEnd, {}, eps.end.count, 0};

    // The epsilon of the precision in force, for the smallest normal and the
    // largest finite value.
    LargestFinite<T> finite;
    if (exact_measured) {
        copy(finite.epsilon, exact.temp);
    } else {
        const T named = named_epsilon<T, OnUnit>(setting);
        copy(finite.epsilon, named);
    }

    Walk<T> normal;
    auto to_normal = [&normal, &finite] {
        normal.end = core::Xnorm<T, OnUnit>(normal.num, normal.temp, finite.epsilon, normal.count);
    };
    f[LimitId::SmallestNormal] = limit_of(run_catching_faults(under, to_normal), normal.end, normal.temp);

    // Where the doubling past the largest power faults, the doublings done
    // and the last power stored are in memory (the faulting store does not
    // write); where it does not, num holds what the unit stored instead.
    Walk<T> doubling;
    auto to_overflow = [&doubling] {
        doubling.end = core::Xinf<T, OnUnit>(doubling.num, doubling.temp, doubling.count);
    };
    overflow_end(run_catching_faults(under, to_overflow), doubling, f);

    const Limit& largest_power = f[LimitId::LargestPowerOfTwo];
    if (largest_power.end == LimitEnd::Value) {
        copy(finite.largest_power, std::get<T>(largest_power.value));
        auto largest = [&finite] {
            core::largest_finite<T, OnUnit>(finite.largest_power, finite.epsilon, finite.product);
        };
        // Not a walk: its one round always ends.
        f[LimitId::LargestFinite] =
            limit_of(run_catching_faults(under, largest), core::SearchEnd{1, true}, finite.product);
    } else {
        f[LimitId::LargestFinite] = largest_power;
    }
    return f;
}

}  // namespace

bool same_value(const Value& a, const Value& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            return same_bits(x, std::get<T>(b));
        },
        a);
}

UnitLimits measure_x87(std::uint16_t control) {
    UnitLimits u{Unit::X87, control, 0, {}};
    auto read = [&u] { u.read_back = core::x87::control_word(); };
    (void)run_catching_faults({control, kOwnSetting.mxcsr}, read);
    u.formats.push_back(measure_format<float, core::OnX87>(control, u.read_back));
    u.formats.push_back(measure_format<double, core::OnX87>(control, u.read_back));
    u.formats.push_back(measure_format<long double, core::OnX87>(control, u.read_back));
    return u;
}

UnitLimits measure_sse(std::uint32_t mxcsr) {
    UnitLimits u{Unit::Sse, mxcsr, 0, {}};
    auto read = [&u] { u.read_back = core::sse::mxcsr(); };
    (void)run_catching_faults({kOwnSetting.x87_control, mxcsr}, read);
    u.formats.push_back(measure_format<float, core::OnSse>(mxcsr, u.read_back));
    u.formats.push_back(measure_format<double, core::OnSse>(mxcsr, u.read_back));
    return u;
}

StateLimits limits_under(const core::FloatSetting& state) {
    return {measure_x87(state.x87_control), measure_sse(state.mxcsr)};
}

void load_own_setting() {
    core::x87::reset_and_load(kOwnSetting.x87_control);
    core::sse::load_mxcsr(kOwnSetting.mxcsr);
}

}  // namespace measure
