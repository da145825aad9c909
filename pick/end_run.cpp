/*
 * Ends the process: records the code and location, runs the exit hooks, closes the console and, if
 * a location is set, prints the message. Hooks reach the recorded values through globals, and
 * changes they make there count, because both are read again after the loop. An address of 0
 * leaves no location, so no message is printed.
 */
#include "pick/end_run.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "console/console.h"
#include "core/code_location.h"
#include "core/system_calls.h"
#include "pick/checked_output.h"

namespace pick {

constinit ExitHook ExitHookChain = nullptr;
constinit std::uint16_t runErrorCode = 0;
constinit FaultAddress faultAddress;

FaultAddress split_location(std::uintptr_t address) {
    const std::uintptr_t relative = core::program_relative(address);
    FaultAddress at;
    at.set = true;
    // A relative address of 0x1234 becomes segment 0x123 and offset 4, shown as 0123:0004.
    at.segment = static_cast<std::uint32_t>(relative >> 4);
    at.offset = static_cast<std::uint16_t>(relative & 0xF);
    return at;
}

std::size_t runtime_error_message(std::uint16_t code, const FaultAddress& at, char* out) {
    const int n = std::snprintf(out, kRuntimeMessageMax, "Runtime error %03u at %04X:%04X.", unsigned(code),
                                unsigned(at.segment), unsigned(at.offset));
    return static_cast<std::size_t>(n);
}

void EndRun(std::uint16_t code, std::uintptr_t address) {
    runErrorCode = code;
    faultAddress = address != 0 ? split_location(address) : FaultAddress{};
    while (ExitHookChain != nullptr) {
        const ExitHook hook = ExitHookChain;
        // Unhooked before the call, so a hook that itself ends in EndRun is not run again; a hook
        // continues the chain by storing another here.
        ExitHookChain = nullptr;
        // A pending error would make the hook's output be skipped and its first check_io end the
        // run again.
        ioResult = 0;
        hook();
    }
    console::close();
    // The unit's faults need nothing given back: outside run_catching_faults
    // none is taken.
    if (faultAddress.set) {
        char message[kRuntimeMessageMax];
        std::size_t length = runtime_error_message(runErrorCode, faultAddress, message);
        length += core::sys::line_end_for(STDOUT_FILENO).copy(message + length, kRuntimeMessageMax - length);
        // To the standard output itself, not the console.
        errno = 0;
        if (!core::sys::write_all(STDOUT_FILENO, message, length)) {
            core::sys::report_stream_error("standard output", errno != 0 ? errno : EIO);
            core::sys::end_process(core::sys::kLostOutputStatus);
        }
    }
    core::sys::end_process(runErrorCode);
}

std::uint16_t float_fault_code(core::FaultSet raised_unmasked) {
    using core::FaultKind;
    // The first match wins: zero divide together with overflow gives 200, not 205.
    if ((raised_unmasked & core::fault_bit(FaultKind::InvalidOperation)) != 0) return 207;
    if ((raised_unmasked & core::fault_bit(FaultKind::ZeroDivide)) != 0) return 200;
    if ((raised_unmasked & core::fault_bit(FaultKind::Overflow)) != 0) return 205;
    if ((raised_unmasked & core::fault_bit(FaultKind::Underflow)) != 0) return 206;
    return 207;
}

}  // namespace pick
