// Which limits differ between two states, and how a report says so.
//
// For a report of a change of state (limwatch), one call each:
//   differing(limits_under(before), limits_under(after))
//                               every limit of either unit that differs;
//   difference_lines(d)         the text, a line for each, but the limits
//                               a rounding mode makes walks that do not end
//                               of, which are said in one line;
//   write_difference(w, d, f)   one of them as a JSON object.
#pragma once

#include <string>
#include <vector>

#include "core/float_format.h"
#include "measure/json.h"
#include "measure/limits.h"
#include "measure/number_forms.h"

namespace measure {

struct LimitDifference {
    Unit unit;
    core::FloatKind format;
    LimitId limit;
    Limit before;
    Limit after;
};

// Whether two limits say the same: the same value (its stored bits), both
// not ending (whatever their bounds), or the same fault.
bool same_limit(const Limit& a, const Limit& b);

// The limits that differ, unit by unit, format by format, in the table's
// order.
std::vector<LimitDifference> differing(const UnitLimits& before, const UnitLimits& after);
std::vector<LimitDifference> differing(const StateLimits& before, const StateLimits& after);

// A line each, "sse double min subnormal: 2^-1074 -> 2^-1022", in the order
// given; but the differences of one unit where the walk stops ending (or
// starts to), as it does under rounding upward, go in one line, at the
// place of the first of them:
// "x87 min subnormal, epsilon of single, double, extended: 2^-149, 2^-23;
// 2^-1074, 2^-52; 2^-16445, 2^-63 -> does not end".
std::vector<std::string> difference_lines(const std::vector<LimitDifference>& differences);

// {"unit": "sse", "format": "double", "limit": "smallest_subnormal",
//  "before": LIMIT, "after": LIMIT}, each LIMIT as write_limit writes it.
void write_difference(json::Writer& w, const LimitDifference& d, NumberForms& forms);

}  // namespace measure
