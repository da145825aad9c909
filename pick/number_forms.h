// limpick's number forms: the count field and the 15-digit real form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pick {

inline constexpr int kCountWidth = 6;
inline constexpr int kRealWidth = 23;
inline constexpr std::size_t kFormMax = 48;

// value in decimal, right-aligned with blanks in `width` (a longer one whole).
std::size_t count_field(std::int32_t value, int width, char* out);

// " d.ddddddddddddddE+eeee" (or "-" first), padded on the left to `width`.
// Runs with every float exception masked and puts the program's setting back.
std::size_t real_form(long double value, int width, char* out);

}  // namespace pick
