// limpick's run-time error codes of input and output.
#pragma once

#include <cstdint>

namespace pick {

inline constexpr std::uint16_t kReadFailed = 100;     // the terminal can deliver no more input
inline constexpr std::uint16_t kWriteFailed = 101;    // the terminal did not take the output
inline constexpr std::uint16_t kInvalidNumber = 106;  // not a number, or not in 32 bits

}  // namespace pick
