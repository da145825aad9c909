// Test program: raises a float fault in a chosen way under limsweep's fault
// report. Usage: fault_probe overflow|invalid|zero-divide|stack-fault|flags=HH|handler
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fault_catch.h"
#include "core/float_unit.h"
#include "core/searches.h"
#include "sweep/fault_report.h"

namespace {

float num;
float temp;
std::int32_t count;
volatile long double zero = 0;
volatile long double one = 1;
unsigned flags_to_raise = 0;

// Loads the status flags `flags_to_raise` into the unit, so the next waiting
// instruction faults with exactly that set raised.
void raise_flags() {
    unsigned short env[14];
    asm volatile("fnstenv %0" : "=m"(env));
    env[2] = static_cast<unsigned short>(flags_to_raise | 0x80U);  // flags and the error summary
    asm volatile("fldenv %0\n\tfwait" : : "m"(env));
}

void overflow() { core::Xinf(num, temp, count); }
void invalid() {
    // cppcheck-suppress duplicateExpression ; 0/0 is the point: an invalid operation
    volatile long double nan = zero / zero;
    (void)nan;
}
void zero_divide() {
    volatile long double inf = one / zero;
    (void)inf;
}
void stack_fault() {
    asm volatile("fstp %%st(0)\n\tfwait" : : : "memory");  // pops an empty stack
}

}  // namespace

int main(int argc, char** argv) {
    core::start_float_unit();
    const char* how = argc > 1 ? argv[1] : "";
    void (*work)() = nullptr;
    if (std::strcmp(how, "handler") == 0) {
        sweep::userFloatFaultHandler = [](std::uint8_t code) {
            (void)std::fprintf(stderr, "user handler 0x%X\n", code);
        };
        work = overflow;
    } else if (std::strcmp(how, "overflow") == 0) {
        work = overflow;
    } else if (std::strcmp(how, "invalid") == 0) {
        work = invalid;
    } else if (std::strcmp(how, "zero-divide") == 0) {
        work = zero_divide;
    } else if (std::strcmp(how, "stack-fault") == 0) {
        work = stack_fault;
    } else if (std::strncmp(how, "flags=", 6) == 0) {
        flags_to_raise = static_cast<unsigned>(std::strtoul(how + 6, nullptr, 16));
        work = raise_flags;
    } else {
        return 2;
    }
    (void)std::printf("not flushed");  // stays in the buffer: the report ends the process at once
    // As limsweep's main does: the work under the program's setting, and
    // the report of the fault that ended it.
    const core::CaughtFault fault = core::run_catching_faults(core::program_float_setting(), work);
    if (fault.faulted) sweep::report_float_fault(fault.raised_unmasked, fault.instruction);
    return 1;  // no fault
}
