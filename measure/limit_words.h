// Each limit as every report says it: in a line of text and as a JSON
// object, the same in limreport's report and limwatch's.
#pragma once

#include <string>

#include "measure/json.h"
#include "measure/limits.h"
#include "measure/number_forms.h"

namespace measure {

// "overflow": the lowest exception of a fault's set, by its mask's name.
const char* fault_name(core::FaultSet set);

// "2^-149" where the value is a power of two, else its shortest decimal;
// "does not end"; "ends in the overflow fault".
std::string limit_text(const Limit& limit);

// {"hex": TEXT, "decimal": TEXT, "power": N or null}, {"does_not_end":
// true, "rounds": N} or {"fault": NAME}.
void write_limit(json::Writer& w, const Limit& limit, NumberForms& forms);

// The instruction at the start of `opcode`, as far as the faults go: "fst
// m32", "fst m64", "fstp m32", "fstp m64", "fstp m80", "fmul", or its first
// byte in hex.
std::string instruction_name(const unsigned char (&opcode)[2]);

// {"fault": NAME, "instruction": TEXT, "offset": HEX} where the doubling
// past the largest power faulted, {"fault": null, "stored": DECIMAL} where
// it did not.
void write_overflow(json::Writer& w, const OverflowEnd& overflow, NumberForms& forms);

}  // namespace measure
