// libnaming_init.so: its init function stops at load.
#include <cstdio>

__attribute__((constructor)) static void stop_at_load() {
    (void)std::fflush(stdout);
    asm volatile("int3");
}
