/*
 * Runs small experiments on the x87 and SSE units and gathers the results in one Probes. Each
 * builds a setting from kOwnSetting's registers, runs a lambda under it in run_catching_faults,
 * and lets the lambda store through references or pointers. Searches keep their variables in a
 * Walk, which limit_of turns into a Limit once the run is over.
 */
#include "measure/probes.h"

#include <cmath>
#include <cstring>

#include "core/fault_catch.h"
#include "core/float_env.h"
#include "core/searches.h"
#include "measure/walk.h"

namespace measure {
namespace {

using core::CaughtFault;
using core::run_catching_faults;

// The own setting with one field of a unit's register holding what `held`
// holds there.
std::uint16_t x87_with(const core::Field& field, std::uint32_t held) {
    // The held bits must already stand at the field's position, since nothing shifts them here:
    // with 53-bit precision 0x037F becomes 0x027F.
    return static_cast<std::uint16_t>((kOwnSetting.x87_control & ~field.bits.mask()) | held);
}
std::uint32_t mxcsr_with(const core::Field& field, std::uint32_t held) {
    return (kOwnSetting.mxcsr & ~field.bits.mask()) | held;
}

// SSE double halved to zero under an MXCSR, or single under the own one.
template <class T> Limit halved_to_zero(std::uint32_t mxcsr) {
    Walk<T> w;
    auto to_zero = [&w] { w.end = core::X0<T, core::OnSse>(w.num, w.temp, w.count); };
    const CaughtFault fault = run_catching_faults({kOwnSetting.x87_control, mxcsr}, to_zero);
    // temp holds the value before the last halving; num has reached zero by then.
    return limit_of(fault, w.end, w.temp);
}

}  // namespace

Probes measure_probes() {
    Probes p{};
    // The read has to happen inside the run, because outside it the caller's control word is in
    // force.
    auto read = [&p] { p.kept_read_back = core::x87::control_word(); };
    (void)run_catching_faults({core::kFloatSetting, kOwnSetting.mxcsr}, read);
    using core::x87::kPrecisionControl;
    const std::uint32_t precision[3] = {kPrecisionControl.holding("24 bits"), kPrecisionControl.holding("53 bits"),
                                        kPrecisionControl.holding("64 bits")};
    for (int i = 0; i < 3; ++i) {
        // A fresh Walk per precision, so nothing carries over from the previous search.
        Walk<long double> w;
        auto to_epsilon = [&w] { w.end = core::Xeps(w.num, w.temp, w.box, w.count); };
        const CaughtFault fault =
            run_catching_faults({x87_with(kPrecisionControl, precision[i]), kOwnSetting.mxcsr}, to_epsilon);
        p.extended_epsilon_at[i] = limit_of(fault, w.end, w.temp);
    }
    // 3·2^-54 is three quarters of double's epsilon: 1 plus it lies between
    // 1 and 1 + 2^-52, nearer the latter.
    const double bit = std::ldexp(3.0, -1 - core::FormatOf<double>::value.significand_bits);
    const double minus_bit = -bit;
    for (unsigned rc = 0; rc < core::x87::kRoundingControl.values(); ++rc) {
        double* x87_sums_out = p.x87_rounded[rc];
        auto x87_sums = [x87_sums_out, &bit, &minus_bit] {
            // Rounding down gives 1 here and -(1 + 2^-52) below, rounding up the reverse, so the
            // pair tells all four modes apart.
            core::OnX87::store_sum(x87_sums_out[0], core::kOne<double>, bit);
            core::OnX87::store_sum(x87_sums_out[1], core::kMinusOne<double>, minus_bit);
        };
        (void)run_catching_faults(
            {x87_with(core::x87::kRoundingControl, core::x87::kRoundingControl.bits.holding(rc)), kOwnSetting.mxcsr},
            x87_sums);
        double* sse_sums_out = p.sse_rounded[rc];
        auto sse_sums = [sse_sums_out, &bit, &minus_bit] {
            core::OnSse::store_sum(sse_sums_out[0], core::kOne<double>, bit);
            core::OnSse::store_sum(sse_sums_out[1], core::kMinusOne<double>, minus_bit);
        };
        (void)run_catching_faults({kOwnSetting.x87_control, mxcsr_with(core::sse::kRoundingControl,
                                                                       core::sse::kRoundingControl.bits.holding(rc))},
                                  sse_sums);
    }
    p.sse_smallest_subnormal[0] = halved_to_zero<float>(kOwnSetting.mxcsr);
    p.sse_smallest_subnormal[1] = halved_to_zero<double>(kOwnSetting.mxcsr);
    // The own MXCSR has this bit clear, so OR is enough. Halving 2^-1022 then gives zero instead
    // of a subnormal.
    p.sse_double_x0_flush_to_zero = halved_to_zero<double>(kOwnSetting.mxcsr | core::sse::kFlushToZero);
    p.sse_double_x0_denormals_are_zero = halved_to_zero<double>(kOwnSetting.mxcsr | core::sse::kDenormalsAreZero);
    return p;
}

}  // namespace measure
