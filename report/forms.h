// The number forms of the report: C's hexadecimal float form and the
// shortest decimal that reads back as the same value, both from
// std::to_chars, in the value's own format; infinities and NaNs as
// std::to_chars writes them ("inf", "-inf", "nan"), told from the value's
// bits.
#pragma once

#include <optional>
#include <string>

#include "report/measure.h"

namespace report {

std::string hex_form(const Value& v);
std::string decimal_form(const Value& v);
// The exponent where the value is a positive power of two, from its bits.
std::optional<int> power_of_two(const Value& v);

}  // namespace report
