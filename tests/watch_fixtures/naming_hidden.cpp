// libnaming_hidden.so, loaded stripped to its dynamic symbols as Debian's
// libraries are: its exported function calls one that has no symbol there.
#include <cstdio>

namespace {

__attribute__((noinline)) void hidden_stop() {
    (void)std::printf("cfa %p\n", __builtin_dwarf_cfa());
    (void)std::fflush(stdout);
    asm volatile("int3");
}

}  // namespace

extern "C" void call_hidden() {
    hidden_stop();
    asm volatile("");
}
