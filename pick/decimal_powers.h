// Powers of ten in extended precision, each the nearest extended value.
#pragma once

namespace pick {

// 10^0 to 10^7, exact.
extern const long double kExactPowers[8];
// 10^(8 * 2^k), k = 0..9 (10^8 to 10^4096).
extern const long double kBigPowers[10];

}  // namespace pick
