#include "core/float_unit.h"

#include <setjmp.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "core/fault_delivery.h"
#include "core/system_calls.h"
#include "core/x87.h"

namespace core {
namespace {

constinit std::uint16_t setting = kFloatSetting;

// Refuse to measure: one line on stderr, then the status for a unit that is
// not what the setting makes of it.
[[noreturn]] void refuse(const char* why) {
    char line[200];
    const int n = std::snprintf(line, sizeof line, "%s: %s; nothing measured here would be true\n",
                                program_invocation_short_name, why);
    (void)sys::write_all(STDERR_FILENO, line, static_cast<std::size_t>(n));
    sys::end_process(kIgnoredSettingStatus);
}

sigjmp_buf probe_return;

[[noreturn]] void on_probe_fault(FaultSet /*raised_unmasked*/, std::uintptr_t /*fault_address*/) {
    siglongjmp(probe_return, 1);
}

// Whether an overflow under the setting is delivered as a fault. The fault
// delivery's hook for the probe jumps back into this frame, which is live:
// the hook runs on the stack below it. No object with a destructor lies in
// between. Whatever hook was there before gets the faults again after.
bool delivers_unmasked_overflow() {
    const FaultHook program_hook = install_fault_delivery(on_probe_fault, setting);
    volatile bool delivered = false;
    if (sigsetjmp(probe_return, 1) == 0) {
        x87::overflow_a_store();
    } else {
        delivered = true;
    }
    if (program_hook != nullptr) {
        (void)install_fault_delivery(program_hook, setting);
    } else {
        restore_fault_delivery();
    }
    x87::reset_and_load(setting);
    return delivered;
}

}  // namespace

void start_float_unit() {
    setting = x87::is_387_or_later() ? kFloatSetting : kPre387FloatSetting;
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

void deliver_faults_to(FaultHook hook) { (void)install_fault_delivery(hook, setting); }

std::uint16_t program_setting() { return setting; }

}  // namespace core
