#include "report/settings.h"

#include "core/float_format.h"
#include "core/sse.h"
#include "core/x87.h"

namespace report {
namespace {

constexpr const char* kRounding[4] = {"nearest", "down", "up", "toward_zero"};

}  // namespace

X87Fields decode_x87(std::uint16_t control) {
    // Precision control 00, 10, 11: the significands of single, double and
    // extended; 01 is reserved.
    constexpr int kPrecision[4] = {core::kFormats[0].significand_bits, 0, core::kFormats[1].significand_bits,
                                   core::kFormats[2].significand_bits};
    return {kPrecision[(control >> 8) & 3U], kRounding[(control >> 10) & 3U],
            control & unsigned{core::x87::kAllExceptionMasks}};
}

SseFields decode_sse(std::uint32_t mxcsr) {
    // The six masks stand at bits 7-12, in the x87's order.
    return {(mxcsr & core::sse::kFlushToZero) != 0, (mxcsr & core::sse::kDenormalsAreZero) != 0,
            kRounding[(mxcsr >> 13) & 3U], (mxcsr & core::sse::kAllExceptionMasks) >> 7};
}

std::string exception_list(unsigned masks, bool masked) {
    std::string list;
    for (unsigned bit = 0; bit < 6; ++bit) {
        if (((masks >> bit) & 1U) != (masked ? 1U : 0U)) continue;
        if (!list.empty()) list += ' ';
        list += kExceptionNames[bit];
    }
    return list.empty() ? "none" : list;
}

}  // namespace report
