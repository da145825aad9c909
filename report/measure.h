// What limreport measures: the limits of every format of a unit under one
// setting, and the probes behind the properties.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "core/float_env.h"
#include "core/float_format.h"

namespace report {

enum class LimitEnd : std::uint8_t { Value, DoesNotEnd, Fault };

// A value of one format, kept in its own type: single, double or extended.
using Value = std::variant<float, double, long double>;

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
    core::FloatKind kind;
    Limit smallest_subnormal;
    Limit smallest_normal;
    Limit epsilon;
    Limit largest_power_of_two;
    Limit largest_finite;
    OverflowEnd overflow;
};

enum class Unit : std::uint8_t { X87, Sse };

struct UnitLimits {
    Unit unit;
    std::uint32_t control;    // the control word or MXCSR asked for
    std::uint32_t read_back;  // as the unit read it back once loaded
    std::vector<FormatLimits> formats;
};

UnitLimits measure_x87(std::uint16_t control);
UnitLimits measure_sse(std::uint32_t mxcsr);

// What the properties are judged by, beyond the three units.
struct Probes {
    std::uint16_t kept_read_back;            // kFloatSetting loaded and read back
    Limit extended_epsilon_at[3];            // under precision control 24, 53, 64 bits
    double x87_rounded[4][2];                // 1 + 3·2^-54 and −(1 + 3·2^-54) in double, per rounding control
    double sse_rounded[4][2];                // the same on SSE
    Limit sse_smallest_subnormal[2];         // single, double under MXCSR 0x1F80
    Limit sse_double_x0_flush_to_zero;       // under FTZ
    Limit sse_double_x0_denormals_are_zero;  // under DAZ
};

Probes measure_probes();

// The x87 control word and MXCSR in force: read before anything changes them.
struct FoundSettings {
    std::uint16_t x87_control;
    std::uint32_t mxcsr;
};
FoundSettings read_found_settings();

// limreport's own setting, the ABI's (x87 0x037F, MXCSR 0x1F80: every
// exception masked): loaded once the found settings are read, it is in force
// everywhere but inside the searches.
void load_default_settings();

}  // namespace report
