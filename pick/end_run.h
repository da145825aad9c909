// How limpick ends: every end, normal or by error, goes through EndRun, which
// runs the exit hooks, writes the run-time error message and exits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/float_env.h"

namespace pick {

using ExitHook = void (*)();

// The exit hook to run next, or none.
extern ExitHook ExitHookChain;
// The end code: 0 for a normal end.
extern std::uint16_t runErrorCode;

struct FaultAddress {
    bool set = false;
    std::uint32_t segment = 0;  // four hex digits for any program under 1 MiB
    std::uint16_t offset = 0;   // below 16
};
extern FaultAddress faultAddress;

// A code address as segment:offset relative to the program's load address.
FaultAddress split_location(std::uintptr_t address);

// The run-time error message, "Runtime error 205 at 0123:0004.", without
// its line end, into out (kRuntimeMessageMax bytes); its length.
inline constexpr std::size_t kRuntimeMessageMax = 48;
std::size_t runtime_error_message(std::uint16_t code, const FaultAddress& at, char* out);

// A normal end passes code 0 and no address; an error its code and the
// address of the failing operation.
[[noreturn]] void EndRun(std::uint16_t code, std::uintptr_t address = 0);

// End code of a float fault by its lowest applicable exception.
std::uint16_t float_fault_code(core::FaultSet raised_unmasked);

}  // namespace pick
