// The report as text for a reader (80 columns) or as one JSON object for a
// script: pure, into a string.
#pragma once

#include <string>
#include <vector>

#include "measure/limits.h"
#include "report/properties.h"

namespace report {

// Why a unit entry was measured under its setting.
enum class SettingOrigin : std::uint8_t { Programs, Found, Given };

struct UnitEntry {
    measure::UnitLimits limits;
    SettingOrigin origin;
};

struct Report {
    std::vector<UnitEntry> units;
    std::vector<Property> properties;
};

// The JSON's schema: raised when a key is removed or renamed or its meaning
// changes; keys may be added without it.
inline constexpr int kSchemaVersion = 2;

std::string text_report(const Report& r);
std::string json_report(const Report& r);

}  // namespace report
