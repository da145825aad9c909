#include "core/float_unit.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "core/sse.h"
#include "core/system_calls.h"
#include "core/x87.h"

namespace core {
namespace {

constinit std::uint16_t setting = kFloatSetting;
constinit std::uint32_t mxcsr_found = sse::kAllExceptionMasks;

// Refuse to measure: one line on stderr, then the status for a unit that is
// not what the setting makes of it.
[[noreturn]] void refuse(const char* why) {
    char line[200];
    const int n = std::snprintf(line, sizeof line, "%s: %s; nothing measured here would be true\n",
                                program_invocation_short_name, why);
    (void)sys::write_all(STDERR_FILENO, line, static_cast<std::size_t>(n));
    sys::end_process(kIgnoredSettingStatus);
}

// Whether an overflow under the setting is delivered as a fault.
bool delivers_unmasked_overflow() {
    const CaughtFault fault = run_catching_faults(
        program_float_setting(), [](void* /*context*/) { x87::overflow_a_store(); }, nullptr);
    return fault.faulted && fault.raised_unmasked == fault_bit(FaultKind::Overflow);
}

}  // namespace

void start_float_unit() {
    setting = x87::is_387_or_later() ? kFloatSetting : kPre387FloatSetting;
    mxcsr_found = sse::mxcsr();
    x87::reset_and_load(setting);
    const std::uint16_t read_back = x87::control_word();
    if (!x87::same_setting(read_back, setting)) {
        // An emulator (valgrind is one) that does not keep the control word
        // does not raise unmasked exceptions either: everything measured
        // would belong to a setting the program does not have.
        char why[96];
        (void)std::snprintf(why, sizeof why,
                            "the float unit does not keep the control setting 0x%04X (it reads back 0x%04X)",
                            unsigned(setting), unsigned(read_back));
        refuse(why);
    }
    // An emulator that keeps the control word may still store infinity where
    // the unit faults (qemu-user does): the overflow search would then report
    // infinity as a largest power of two.
    if (!delivers_unmasked_overflow()) refuse("the float unit does not deliver the overflow fault its setting unmasks");
}

FloatSetting program_float_setting() { return {setting, mxcsr_found}; }

}  // namespace core
