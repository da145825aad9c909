// limpick's program globals: the chosen format and the search variables. The
// searches write them; the exit hook reads what the overflow search left in
// them when its fault cut it off.
#pragma once

#include <cstdint>

#include "core/float_env.h"

namespace pick {

inline constinit core::FloatKind chosenKind = core::FloatKind::Single;
inline constinit std::int32_t count = 0;
inline constinit float FlNum = 0, FlTemp = 0, FlBox = 0;
inline constinit double DoNum = 0, DoTemp = 0, DoBox = 0;
inline constinit long double LongDoNum = 0, LongDoTemp = 0, LongDoBox = 0;

}  // namespace pick
