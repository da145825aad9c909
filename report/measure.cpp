#include "report/measure.h"

#include <link.h>
#include <cmath>
#include <cstring>

#include "core/searches.h"
#include "core/sse.h"
#include "core/x87.h"
#include "report/fault_catch.h"

namespace report {
namespace {

constexpr std::uint16_t kDefaultControl = 0x037F;
constexpr std::uint32_t kDefaultMxcsr = core::sse::kAllExceptionMasks;

template <class T> Value value_of(const T& x) {
    Value v;
    v.kind = core::FormatOf<T>::value.kind;
    if constexpr (sizeof(T) == sizeof(float))
        std::memcpy(&v.single, &x, sizeof x);
    else if constexpr (sizeof(T) == sizeof(double))
        std::memcpy(&v.double_, &x, sizeof x);
    else
        std::memcpy(&v.extended, &x, sizeof x);
    return v;
}

template <class T> Limit limit_of(const core::SearchOutcome<T>& outcome, const CaughtFault& fault) {
    Limit limit;
    limit.rounds = outcome.count;
    if (fault.happened) {
        limit.end = LimitEnd::Fault;
        limit.fault = fault.raised_unmasked;
    } else if (!outcome.ended) {
        limit.end = LimitEnd::DoesNotEnd;
    } else {
        limit.value = value_of(outcome.previous);
    }
    return limit;
}

int take_first(dl_phdr_info* info, std::size_t /*size*/, void* data) {
    *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
    return 1;  // the first entry is the executable itself
}

std::uintptr_t program_relative(std::uintptr_t address) {
    std::uintptr_t base = 0;
    dl_iterate_phdr(take_first, &base);
    return address - base;
}

// The format's own epsilon, 2^(1 − significand bits), where the search for it
// does not end (rounding upward): the smallest normal and the largest finite
// value are computed from it then.
template <class T> T table_epsilon() { return std::ldexp(T(1), 1 - core::FormatOf<T>::value.significand_bits); }

// The variables of one format's searches: outside the frames a fault
// abandons, read after it.
template <class T> struct Walk {
    T num = 0;
    T temp = 0;
    T box = 0;
    T eps = 0;
    std::int32_t count = 0;
    core::SearchOutcome<T> outcome{};
};

// Run one search under `setting` (on the x87: a control word, faults caught;
// on SSE: an MXCSR, every exception masked).
template <class Unit, class Search> CaughtFault run(std::uint32_t setting, Search& search) {
    if constexpr (std::is_same_v<Unit, core::OnX87>) {
        return run_catching_faults(static_cast<std::uint16_t>(setting), search);
    } else {
        core::sse::load_mxcsr(setting | core::sse::kAllExceptionMasks);
        search();
        return {};
    }
}

template <class T, class Unit> FormatLimits measure_format(std::uint32_t setting) {
    FormatLimits f{};
    f.kind = core::FormatOf<T>::value.kind;
    Walk<T> w;
    auto x0 = [&w] { w.outcome = core::X0<T, Unit>(w.num, w.temp, w.count); };
    f.smallest_subnormal = limit_of(w.outcome, run<Unit>(setting, x0));
    w.outcome = {};
    auto xeps = [&w] { w.outcome = core::Xeps<T, Unit>(w.num, w.temp, w.box, w.count); };
    f.epsilon = limit_of(w.outcome, run<Unit>(setting, xeps));
    if (f.epsilon.end == LimitEnd::Value) {
        std::memcpy(&w.eps, &w.temp, sizeof w.eps);
    } else {
        const T eps = table_epsilon<T>();
        std::memcpy(&w.eps, &eps, sizeof eps);
    }
    w.outcome = {};
    auto xnorm = [&w] { w.outcome = core::Xnorm<T, Unit>(w.num, w.temp, w.eps, w.count); };
    f.smallest_normal = limit_of(w.outcome, run<Unit>(setting, xnorm));
    // The doubling past the largest power faults under an unmasked overflow:
    // then count and temp hold what the search had when it was cut off.
    w.outcome = {};
    w.count = 0;
    auto xinf = [&w] { w.outcome = core::Xinf<T, Unit>(w.num, w.temp, w.count); };
    const CaughtFault overflow = run<Unit>(setting, xinf);
    const bool by_overflow =
        overflow.happened && overflow.raised_unmasked == core::fault_bit(core::FaultKind::Overflow);
    if (by_overflow) {
        w.outcome = {w.count + 1, w.temp};
        f.overflow.faulted = true;
        f.overflow.fault = overflow.raised_unmasked;
        f.overflow.offset = program_relative(overflow.address);
        // The faulting instruction's address in this program's code.
        const auto* code =
            reinterpret_cast<const unsigned char*>(overflow.address);  // NOLINT(performance-no-int-to-ptr)
        const core::x87::Instruction at = core::x87::instruction_at(code);
        f.overflow.opcode[0] = at.opcode;
        f.overflow.opcode[1] = at.modrm;
        f.largest_power_of_two = limit_of(w.outcome, CaughtFault{});
    } else {
        f.largest_power_of_two = limit_of(w.outcome, overflow);
        f.overflow.stored = value_of(w.num);
    }
    if (f.largest_power_of_two.end == LimitEnd::Value) {
        T power = 0;
        std::memcpy(&power, &w.temp, sizeof power);
        Limit& largest = f.largest_finite;
        auto finite = [&w, &largest, power] { largest.value = value_of(core::largest_finite<T, Unit>(power, w.eps)); };
        const CaughtFault fault = run<Unit>(setting, finite);
        if (fault.happened) largest = {LimitEnd::Fault, {}, 0, fault.raised_unmasked};
        largest.rounds = 1;
    } else {
        f.largest_finite = f.largest_power_of_two;
    }
    return f;
}

template <class T> T sum_under(std::uint16_t control, const T& a, const T& b) {
    T out = 0;
    auto sum = [&] { core::x87::store_sum(out, a, b); };
    (void)run_catching_faults(control, sum);
    return out;
}

}  // namespace

UnitLimits measure_x87(std::uint16_t control) {
    UnitLimits u{Unit::X87, control, 0, {}};
    core::x87::reset_and_load(control);
    u.read_back = core::x87::control_word();
    u.formats.push_back(measure_format<float, core::OnX87>(control));
    u.formats.push_back(measure_format<double, core::OnX87>(control));
    u.formats.push_back(measure_format<long double, core::OnX87>(control));
    return u;
}

UnitLimits measure_sse(std::uint32_t mxcsr) {
    UnitLimits u{Unit::Sse, mxcsr, 0, {}};
    core::sse::load_mxcsr(mxcsr | core::sse::kAllExceptionMasks);
    u.read_back = core::sse::mxcsr();
    u.formats.push_back(measure_format<float, core::OnSse>(mxcsr));
    u.formats.push_back(measure_format<double, core::OnSse>(mxcsr));
    return u;
}

Probes measure_probes() {
    Probes p{};
    core::x87::reset_and_load(core::kFloatSetting);
    p.kept_read_back = core::x87::control_word();
    const std::uint16_t precision[3] = {0x0000, 0x0200, 0x0300};
    for (int i = 0; i < 3; ++i) {
        const auto control = static_cast<std::uint16_t>(0x007F | precision[i]);
        Walk<long double> w;
        auto xeps = [&w] { w.outcome = core::Xeps(w.num, w.temp, w.box, w.count); };
        p.extended_epsilon_at[i] = limit_of(w.outcome, run_catching_faults(control, xeps));
    }
    // 3·2^-54 is three quarters of double's epsilon: 1 plus it lies between
    // 1 and 1 + 2^-52, nearer the latter.
    const double one = 1;
    const double minus_one = -1;
    const double bit = 0x1.8p-53;
    const double minus_bit = -0x1.8p-53;
    for (unsigned rc = 0; rc < 4; ++rc) {
        const auto control = static_cast<std::uint16_t>(kDefaultControl | (rc << 10));
        p.x87_rounded[rc][0] = sum_under(control, one, bit);
        p.x87_rounded[rc][1] = sum_under(control, minus_one, minus_bit);
        core::sse::load_mxcsr(kDefaultMxcsr | (rc << 13));
        core::sse::store_sum(p.sse_rounded[rc][0], one, bit);
        core::sse::store_sum(p.sse_rounded[rc][1], minus_one, minus_bit);
    }
    Walk<float> single;
    Walk<double> double_;
    core::sse::load_mxcsr(kDefaultMxcsr);
    p.sse_smallest_subnormal[0] = limit_of(core::X0<float, core::OnSse>(single.num, single.temp, single.count), {});
    p.sse_smallest_subnormal[1] = limit_of(core::X0<double, core::OnSse>(double_.num, double_.temp, double_.count), {});
    core::sse::load_mxcsr(kDefaultMxcsr | core::sse::kFlushToZero);
    p.sse_double_x0_flush_to_zero =
        limit_of(core::X0<double, core::OnSse>(double_.num, double_.temp, double_.count), {});
    core::sse::load_mxcsr(kDefaultMxcsr | core::sse::kDenormalsAreZero);
    p.sse_double_x0_denormals_are_zero =
        limit_of(core::X0<double, core::OnSse>(double_.num, double_.temp, double_.count), {});
    return p;
}

FoundSettings read_found_settings() { return {core::x87::control_word(), core::sse::mxcsr()}; }

void load_default_settings() {
    core::x87::reset_and_load(kDefaultControl);
    core::sse::load_mxcsr(kDefaultMxcsr);
}

}  // namespace report
