// What limsweep does when the float unit faults: name the fault on the
// standard error stream and end with exit status 3.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/float_env.h"

namespace sweep {

struct FaultRow {
    std::uint8_t code;
    const char* message;
};

// By the bit of the lowest raised unmasked exception.
inline constexpr FaultRow kFaultRows[7] = {
    {0x81, "Domain"},      {0x82, "Denormal"},  {0x83, "Divide by 0"},
    {0x84, "Overflow"},    {0x85, "Underflow"}, {0x86, "Partial loss of precision"},
    {0x87, "Stack fault"},
};

constexpr const FaultRow& fault_row(core::FaultSet raised_unmasked) {
    return kFaultRows[static_cast<unsigned>(core::lowest_fault(raised_unmasked))];
}

inline constexpr int kFaultExitStatus = 3;

// "Floating point error: <message>." and a line end, into out; its length.
inline constexpr std::size_t kFaultLineMax = 64;
std::size_t fault_line(const FaultRow& row, char* out);

// A program's own handler of float faults, called with the row's code before
// the report; limsweep registers none.
using FloatFaultHandler = void (*)(std::uint8_t fault_code);
extern FloatFaultHandler userFloatFaultHandler;

// limsweep's fault routine: main calls it with the fault that
// run_catching_faults caught, and it ends the process.
[[noreturn]] void report_float_fault(core::FaultSet raised_unmasked, std::uintptr_t fault_address);

}  // namespace sweep
