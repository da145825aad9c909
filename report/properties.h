// Whether the unit is what the architecture says: each property judged from
// the measurements, pure, so that a table of measurements tests it.
#pragma once

#include <string>
#include <vector>

#include "measure/limits.h"
#include "measure/probes.h"

namespace report {

struct Property {
    std::string id;        // snake_case, kept from release to release for scripts
    std::string sentence;  // the same property in words
    bool as_architecture;
    std::string measured;
};

// programs_unit: the x87 measured under the programs' setting (0x1332).
std::vector<Property> judge(const measure::UnitLimits& programs_unit, const measure::Probes& probes);

}  // namespace report
