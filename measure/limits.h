// The limits of every float format of a unit, measured under one setting
// by core's searches (core/searches.h), each inside run_catching_faults:
// the one place where a setting other than the caller's is in force.
//
// For a report that compares two states (limwatch), one call each:
//   limits_under(state)            every limit of every format of both
//                                  units under a thread's state;
//   differing(before, after)       which of them differ, and
//   difference_lines(d)            their text, a rounding mode whose walks
//                                  do not end in one line
//                                  (measure/differences.h);
//   limit_text(l), write_limit()   a limit's text and JSON object, the
//                                  same as limreport's (limit_words.h);
//   field_changes(before, after),  the fields of both registers decoded
//   write_fields(w, unit, value)   and what changed, "flush_to_zero off ->
//                                  on" (fields.h).
//
// Call these under a setting with every exception masked (kOwnSetting):
// the values are copied out of the searches' variables, and later written
// as text, under the caller's setting.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "core/control_fields.h"
#include "core/fault_catch.h"
#include "core/float_format.h"
#include "core/sse.h"
#include "core/x87.h"
#include "measure/limit_table.h"
#include "measure/unit.h"

namespace measure {

enum class LimitEnd : std::uint8_t { Value, DoesNotEnd, Fault };

// A value of one format, kept in its own type: single, double or extended.
using Value = std::variant<float, double, long double>;

// The same value in the same format: the same stored bits (0 is not -0).
bool same_value(const Value& a, const Value& b);

struct Limit {
    LimitEnd end = LimitEnd::Value;
    Value value;
    std::int32_t rounds = 0;   // the search's rounds (its bound where it does not end)
    core::FaultSet fault = 0;  // the raised unmasked exceptions, where it ended in a fault
};

// How the doubling past the largest power of two ended: by a fault of the
// unit (the overflow, or another unmasked exception it raised), or by the
// value the unit stored instead.
struct OverflowEnd {
    bool faulted = false;
    core::FaultSet fault = 0;
    std::uintptr_t offset = 0;     // of the faulting instruction from the program's load address
    unsigned char opcode[2] = {};  // its opcode and ModRM bytes
    Value stored;                  // without a fault: what the unit stored instead
};

struct FormatLimits {
    core::FloatKind kind = core::FloatKind::Single;
    Limit limits[kLimitCount];  // by LimitId
    OverflowEnd overflow;

    const Limit& operator[](LimitId id) const { return limits[static_cast<std::size_t>(id)]; }
    Limit& operator[](LimitId id) { return limits[static_cast<std::size_t>(id)]; }
};

struct UnitLimits {
    Unit unit = Unit::X87;
    std::uint32_t control = 0;    // the control word or MXCSR asked for
    std::uint32_t read_back = 0;  // as the unit read it back once loaded
    std::vector<FormatLimits> formats;
};

// The x87's single, double and extended under a control word (MXCSR the
// own setting's); SSE's single and double under an MXCSR, loaded with
// every exception masked and its flags clear (the x87 the own setting's).
UnitLimits measure_x87(std::uint16_t control);
UnitLimits measure_sse(std::uint32_t mxcsr);

// Both units under the state of a thread: its control word and MXCSR.
struct StateLimits {
    UnitLimits x87;
    UnitLimits sse;
};
StateLimits limits_under(const core::FloatSetting& state);

// The setting the measurements are read and written under, the ABI's: x87
// control word 0x037F, MXCSR 0x1F80, every exception masked. Every process
// starts with it; a program that may run under another (limreport, after it
// has read the ones it found) loads it with load_own_setting.
inline constexpr core::FloatSetting kOwnSetting = {core::x87::kResetControlWord, core::sse::kAllExceptionMasks};
void load_own_setting();

}  // namespace measure
