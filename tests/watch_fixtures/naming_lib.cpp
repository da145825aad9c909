// libnaming.so: functions that stop their thread with int3 at known places,
// for the naming tests' tracer to name; each prints its own frame's CFA
// first, as the compiler knows it.
#include <cstdio>

extern "C" __attribute__((noinline)) void stop_here() {
    (void)std::printf("cfa %p\n", __builtin_dwarf_cfa());
    (void)std::fflush(stdout);
    asm volatile("int3");  // the stop
}

extern "C" __attribute__((noinline)) void middle(void (*stop)()) {
    stop();
    asm volatile("");  // not a tail call: middle stays on the stack
}

extern "C" void* worker(void* /*unused*/) {
    middle(stop_here);
    return nullptr;
}
