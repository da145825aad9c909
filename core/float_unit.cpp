#include "core/float_unit.h"

#include "core/fault_delivery.h"
#include "core/x87.h"

namespace core {
namespace {
std::uint16_t setting = kFloatSetting;
}

void start_float_unit(FaultHook hook) {
    setting = x87::is_387_or_later() ? kFloatSetting : kPre387FloatSetting;
    x87::reset_and_load(setting);
    install_fault_delivery(hook);
}

std::uint16_t program_setting() { return setting; }

}  // namespace core
