// Test program: raises a float fault in a chosen way under limsweep's fault
// report. Usage: fault_probe overflow|invalid|zero-divide|stack-fault|flags=HH|handler
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/float_unit.h"
#include "core/searches.h"
#include "sweep/fault_report.h"

namespace {

float num;
float temp;
std::int32_t count;
volatile long double zero = 0;
volatile long double one = 1;

// Loads the status flags `flags` into the unit, so the next waiting
// instruction faults with exactly that set raised.
void raise_flags(unsigned flags) {
    unsigned short env[14];
    asm volatile("fnstenv %0" : "=m"(env));
    env[2] = static_cast<unsigned short>(flags | 0x80U);  // flags and the error summary
    asm volatile("fldenv %0\n\tfwait" : : "m"(env));
}

}  // namespace

int main(int argc, char** argv) {
    core::start_float_unit();
    core::deliver_faults_to(sweep::report_float_fault);
    const char* how = argc > 1 ? argv[1] : "";
    (void)std::printf("not flushed");  // stays in the buffer: the report ends the process at once
    if (std::strcmp(how, "handler") == 0) {
        sweep::userFloatFaultHandler = [](std::uint8_t code) {
            (void)std::fprintf(stderr, "user handler 0x%X\n", code);
        };
        core::Xinf(num, temp, count);
    } else if (std::strcmp(how, "overflow") == 0) {
        core::Xinf(num, temp, count);
    } else if (std::strcmp(how, "invalid") == 0) {
        // cppcheck-suppress duplicateExpression ; 0/0 is the point: an invalid operation
        volatile long double nan = zero / zero;
        (void)nan;
    } else if (std::strcmp(how, "zero-divide") == 0) {
        volatile long double inf = one / zero;
        (void)inf;
    } else if (std::strcmp(how, "stack-fault") == 0) {
        asm volatile("fstp %%st(0)\n\tfwait" : : : "memory");  // pops an empty stack
    } else if (std::strncmp(how, "flags=", 6) == 0) {
        raise_flags(static_cast<unsigned>(std::strtoul(how + 6, nullptr, 16)));
    }
    return 1;  // no fault
}
