// A unit's register decoded by the table of its fields
// (core/control_fields.h), and said as every report says it: its value, its
// fields in text and in JSON, and what changed between two values.
//
// For a report of a change of state (limwatch), one call each:
//   field_changes(before, after)   every field of either register that
//                                  differs, "flush_to_zero off -> on";
//   write_fields(w, unit, value)   a register's fields as JSON members.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/control_fields.h"
#include "core/fault_catch.h"
#include "measure/json.h"
#include "measure/unit.h"

namespace measure {

// "0x037F": a register's value, as the reports write it.
std::string register_hex(std::uint32_t value);

// "precision_control 11, 64 bits; rounding nearest" (x87) or "flush_to_zero
// off, denormals_are_zero off; rounding nearest" (sse): the controls of the
// value, the precision control with its two bits.
std::string controls_text(Unit unit, std::uint32_t value);

// "invalid zero_divide overflow": the exceptions the value masks, or "none".
std::string masked_text(Unit unit, std::uint32_t value);

// The fields as members of the object being written: for the x87
// "precision_bits" (24, 53, 64, or null for the reserved value),
// "rounding" and "masked" (a list of names); for sse "flush_to_zero" and
// "denormals_are_zero" (true or false), "rounding" and "masked".
void write_fields(json::Writer& w, Unit unit, std::uint32_t value);

// One field of a register that differs between two values.
struct FieldChange {
    Unit unit;
    const core::Field* field;
    unsigned before;
    unsigned after;

    // "flush_to_zero off -> on", "overflow masked -> unmasked"
    std::string text() const;
};

// Every field of the unit's register that differs, in the table's order.
std::vector<FieldChange> field_changes(Unit unit, std::uint32_t before, std::uint32_t after);
// Those of the x87 control word, then those of MXCSR.
std::vector<FieldChange> field_changes(const core::FloatSetting& before, const core::FloatSetting& after);

// {"unit": "sse", "field": "flush_to_zero", "before": "off", "after": "on"}
void write_field_change(json::Writer& w, const FieldChange& change);

}  // namespace measure
