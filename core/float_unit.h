// Start-up of the float unit: the one setting for the whole run.
#pragma once

#include <cstdint>

#include "core/fault_catch.h"
#include "core/float_env.h"

namespace core {

// Exit status when the unit does not keep the setting (an emulator).
inline constexpr int kIgnoredSettingStatus = 4;

// Find the unit's class, reset it and load the setting for that class. Run
// once, before the program's main routine. A unit that does not keep the
// setting, or does not deliver the overflow fault it unmasks, ends the
// process with a line on stderr.
void start_float_unit();

// The program's whole setting, for run_catching_faults: the control word
// loaded by start_float_unit (kFloatSetting on any x86-64) and the MXCSR it
// found.
FloatSetting program_float_setting();

}  // namespace core
