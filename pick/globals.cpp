/*
 * Holds the chosen format, Single at the start, and the search variables, initially zero.
 */
#include "pick/globals.h"

namespace pick {

constinit core::FloatKind chosenKind = core::FloatKind::Single;
constinit std::int32_t count = 0;
constinit float FlNum, FlTemp, FlBox;
constinit double DoNum, DoTemp, DoBox;
constinit long double LongDoNum, LongDoTemp, LongDoBox;

}  // namespace pick
