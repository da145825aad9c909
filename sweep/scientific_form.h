// The sweep's compact scientific form: d.dddddd with trailing zeros and a
// bare point dropped, then e, a sign and at least two exponent digits. It
// rounds by adding a half unit before it truncates digits.
#pragma once

#include <cstddef>

namespace sweep {

inline constexpr std::size_t kScientificFormMax = 40;

// Write a finite `value` with `precision` digits after the point (0 stands
// for 6, at most 20) into out (kScientificFormMax bytes); returns the length.
std::size_t scientific_form(long double value, int precision, char* out);

}  // namespace sweep
