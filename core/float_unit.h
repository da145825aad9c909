// Start-up of the float unit: the one setting for the whole run.
#pragma once

#include <cstdint>

#include "core/float_env.h"

namespace core {

// Find the unit's class, reset it, load the setting for that class and route
// its faults to `hook`. Run once, before the program's main routine.
void start_float_unit(FaultHook hook);

// The setting loaded by start_float_unit (kFloatSetting on any x86-64).
std::uint16_t program_setting();

}  // namespace core
