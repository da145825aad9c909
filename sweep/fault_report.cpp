#include "sweep/fault_report.h"

#include <unistd.h>
#include <cstdio>

namespace sweep {

FloatFaultHandler userFloatFaultHandler = nullptr;

void report_float_fault(core::FaultSet raised_unmasked, std::uintptr_t /*fault_address*/) {
    const FaultRow& row = fault_row(raised_unmasked);
    if (userFloatFaultHandler != nullptr) userFloatFaultHandler(row.code);
    // Straight to stderr: std::cerr would flush std::cout first, being tied to it.
    (void)std::fprintf(stderr, "Floating point error: %s.\n", row.message);
    (void)std::fflush(stderr);
    static constexpr char kTermination[] = "Abnormal program termination\r\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kTermination, sizeof kTermination - 1);
    _exit(kFaultExitStatus);  // at once: open output streams are not flushed
}

}  // namespace sweep
