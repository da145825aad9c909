#include "core/float_unit.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "core/fault_delivery.h"
#include "core/system_calls.h"
#include "core/x87.h"

namespace core {
namespace {
std::uint16_t setting = kFloatSetting;
}

void start_float_unit() {
    setting = x87::is_387_or_later() ? kFloatSetting : kPre387FloatSetting;
    x87::reset_and_load(setting);
    const std::uint16_t read_back = x87::control_word();
    if (!x87::same_setting(read_back, setting)) {
        // An emulator (valgrind is one) that does not keep the control word
        // does not raise unmasked exceptions either: everything measured
        // would belong to a setting the program does not have.
        char line[160];
        const int n =
            std::snprintf(line, sizeof line,
                          "%s: the float unit does not keep the control setting 0x%04X (it reads back 0x%04X);"
                          " nothing measured here would be true\n",
                          program_invocation_short_name, unsigned(setting), unsigned(read_back));
        (void)sys::write_all(STDERR_FILENO, line, static_cast<std::size_t>(n));
        sys::end_process(kIgnoredSettingStatus);
    }
}

void deliver_faults_to(FaultHook hook) { install_fault_delivery(hook, setting); }

std::uint16_t program_setting() { return setting; }

}  // namespace core
