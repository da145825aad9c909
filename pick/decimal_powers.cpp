// Kept apart so that tools that read literals as doubles (cppcheck) can
// skip the one file whose literals are beyond the double range.
#include "pick/decimal_powers.h"

namespace pick {

const long double kExactPowers[8] = {1e0L, 1e1L, 1e2L, 1e3L, 1e4L, 1e5L, 1e6L, 1e7L};
const long double kBigPowers[10] = {1e8L, 1e16L, 1e32L, 1e64L, 1e128L, 1e256L, 1e512L, 1e1024L, 1e2048L, 1e4096L};

}  // namespace pick
