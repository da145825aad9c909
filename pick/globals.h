// limpick's program globals: the chosen format and the search variables, read
// by the exit hook after the overflow search was abandoned.
#pragma once

#include <cstdint>

namespace pick {

extern std::uint8_t chosenKind;  // 0 Single, 1 Double, 2 Extended
extern std::int32_t count;
extern float FlNum, FlTemp, FlBox;
extern double DoNum, DoTemp, DoBox;
extern long double LongDoNum, LongDoTemp, LongDoBox;

}  // namespace pick
