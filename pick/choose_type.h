// The type question: which float format to probe.
#pragma once

namespace pick {

// Ask, read the answer by the number rules, and set chosenKind. Input errors
// do not end the run here: a non-number answer becomes 1.
void ChooseType();

}  // namespace pick
