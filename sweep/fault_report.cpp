#include "sweep/fault_report.h"

#include <unistd.h>
#include <string_view>

#include "core/system_calls.h"

namespace sweep {

constinit FloatFaultHandler userFloatFaultHandler = nullptr;

std::size_t fault_line(const FaultRow& row, char* out) {
    std::size_t length = 0;
    for (const std::string_view part :
         {std::string_view("Floating point error: "), std::string_view(row.message), std::string_view(".\n")}) {
        part.copy(out + length, part.size());
        length += part.size();
    }
    return length;
}

void report_float_fault(core::FaultSet raised_unmasked, std::uintptr_t /*fault_address*/) {
    const FaultRow& row = fault_row(raised_unmasked);
    if (userFloatFaultHandler != nullptr) userFloatFaultHandler(row.code);
    // Formed here and written to the descriptor: no stream is involved, so
    // none is flushed (std::cerr would flush std::cout first, being tied to
    // it), and it takes little stack.
    char line[kFaultLineMax];
    (void)core::sys::write_all(STDERR_FILENO, line, fault_line(row, line));
    static constexpr std::string_view kTermination = "Abnormal program termination\r\n";
    (void)core::sys::write_all(STDERR_FILENO, kTermination.data(), kTermination.size());
    core::sys::end_process(kFaultExitStatus);
}

}  // namespace sweep
