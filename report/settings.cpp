#include "report/settings.h"

#include "core/float_format.h"

namespace report {
namespace {

constexpr const char* kRounding[4] = {"nearest", "down", "up", "toward_zero"};

}  // namespace

X87Fields decode_x87(std::uint16_t control) {
    // Precision control 00, 10, 11: the significands of single, double and
    // extended; 01 is reserved.
    constexpr int kPrecision[4] = {core::kFormats[0].significand_bits, 0, core::kFormats[1].significand_bits,
                                   core::kFormats[2].significand_bits};
    return {kPrecision[(control >> 8) & 3U], kRounding[(control >> 10) & 3U], control & 0x3FU};
}

SseFields decode_sse(std::uint32_t mxcsr) {
    return {(mxcsr & 0x8000U) != 0, (mxcsr & 0x0040U) != 0, kRounding[(mxcsr >> 13) & 3U], (mxcsr >> 7) & 0x3FU};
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
