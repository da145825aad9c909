// Whether the unit is what the architecture says: each property judged from
// the measurements, pure, so that a table of measurements tests it.
#pragma once

#include <string>
#include <vector>

#include "report/measure.h"

namespace report {

struct Property {
    std::string id;        // snake_case, kept from release to release for scripts
    std::string sentence;  // the same property in words
    bool as_architecture;
    std::string measured;
};

// programs_unit: the x87 measured under the programs' setting (0x1332).
std::vector<Property> judge(const UnitLimits& programs_unit, const Probes& probes);

// "2^-149", or the value's hex form where it is not a power of two; a limit
// that did not end says so.
std::string power_text(const Limit& limit);

// The instruction at the start of `opcode`, as far as the faults go: "fst
// m32", "fst m64", "fstp m32", "fstp m64", "fstp m80", "fmul", or its first
// byte in hex.
std::string instruction_name(const unsigned char (&opcode)[2]);

}  // namespace report
