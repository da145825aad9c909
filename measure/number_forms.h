// The number forms of the reports: C's hexadecimal float form and the
// shortest decimal that reads back as the same value, both from
// std::to_chars, in the value's own format; infinities and NaNs as
// std::to_chars writes them ("inf", "-inf", "nan"), told from the value's
// bits.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "measure/limits.h"

namespace measure {

std::string hex_form(const Value& v);
std::string decimal_form(const Value& v);
// The exponent where the value is a positive power of two, from its bits.
std::optional<int> power_of_two(const Value& v);

// The three forms of a value.
struct Forms {
    Value value;
    std::string hex;
    std::string decimal;
    std::optional<int> power;
};

// The forms of the values a report writes, each made once: limreport's
// units mostly end at the same values, and a value's decimal form is the
// costly part of its text. Values are told apart by their stored bits (0
// from -0).
class NumberForms {
public:
    const Forms& of(const Value& v);

private:
    std::deque<Forms> known_;  // stays in place as it grows
};

}  // namespace measure
