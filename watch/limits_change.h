// What a change of the float state does: its fields decoded, and the limits
// of the formats measured by the project's searches under the state before
// and after. The one place limwatch uses limreport's measurements.
#pragma once

#include <string>
#include <vector>

#include "watch/float_state.h"

namespace watch {

struct DecodedState {
    int precision_bits;  // 24, 53 or 64; 0 for the reserved value
    std::string x87_rounding;
    std::string x87_masked;  // the masked exceptions' names, or "none"
    bool flush_to_zero;
    bool denormals_are_zero;
    std::string sse_rounding;
    std::string sse_masked;
};

DecodedState decode(FloatState state);

// "precision 64 -> 53 bits", "FTZ off -> on": each field that differs.
std::vector<std::string> field_changes(FloatState before, FloatState after);

struct LimitChange {
    std::string format;  // "SSE double", "x87 extended"
    std::string limit;   // "smallest value", "epsilon", ...
    std::string before;  // "2^-1074", "does not end", ...
    std::string after;
};

// Every limit that differs between the two states, measured; the caller's
// own state is back in force when it returns.
std::vector<LimitChange> limits_change(FloatState before, FloatState after);

}  // namespace watch
