// The two float units a measurement runs on, and the register whose
// setting each runs under, as every report names them.
#pragma once

#include <cstdint>
#include <span>

#include "core/control_fields.h"

namespace measure {

enum class Unit : std::uint8_t { X87, Sse };

constexpr const char* unit_name(Unit unit) { return unit == Unit::X87 ? "x87" : "sse"; }

// The register of the unit's setting.
constexpr const char* register_name(Unit unit) { return unit == Unit::X87 ? "control word" : "MXCSR"; }

// The fields of that register with a meaning, in the order the reports give
// them (core/control_fields.h).
constexpr std::span<const core::Field> fields_of(Unit unit) {
    if (unit == Unit::X87) return core::x87::kControlFields;
    return core::sse::kControlFields;
}

constexpr const core::Field& rounding_of(Unit unit) {
    return unit == Unit::X87 ? core::x87::kRoundingControl : core::sse::kRoundingControl;
}

// Where the unit's exception masks stand in that register.
constexpr core::Bits masks_of(Unit unit) { return unit == Unit::X87 ? core::x87::kMasks : core::sse::kMasks; }

}  // namespace measure
