#include "sweep/fault_report.h"

#include <unistd.h>
#include <string_view>

#include "core/system_calls.h"
#include "sweep/standard_output.h"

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
    bool reported = core::sys::write_all(STDERR_FILENO, line, fault_line(row, line));
    static constexpr std::string_view kTermination = "Abnormal program termination";
    std::size_t length = kTermination.copy(line, sizeof line);
    length += core::sys::line_end_for(STDERR_FILENO).copy(line + length, sizeof line - length);
    reported = core::sys::write_all(STDERR_FILENO, line, length) && reported;
    // The fault is the run's expected end, but not when the output the run
    // was for is lost: then the status says so.
    if (const int error = standard_output_error(); error != 0) {
        core::sys::report_stream_error("standard output", error);
        core::sys::end_process(core::sys::kLostOutputStatus);
    }
    core::sys::end_process(reported ? kFaultExitStatus : core::sys::kLostOutputStatus);
}

}  // namespace sweep
