// limpick's program globals: the chosen format and the search variables, read
// by the exit hook after the overflow search was abandoned.
#pragma once

#include <cstdint>

#include "core/float_env.h"

namespace pick {

extern core::FloatKind chosenKind;
extern std::int32_t count;
extern float FlNum, FlTemp, FlBox;
extern double DoNum, DoTemp, DoBox;
extern long double LongDoNum, LongDoTemp, LongDoBox;

}  // namespace pick
