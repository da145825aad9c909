// libouter.so: its constructor sets the x87 precision to 53 bits, then
// dlopens libinner.so (beside it), which changes MXCSR's rounding in its
// own constructor.
#include <dlfcn.h>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

void* g_inner = nullptr;  // loaded for the rest of the run

}  // namespace

__attribute__((constructor)) static void outer_init() {
    const std::uint16_t control = 0x027F;
    asm volatile("fldcw %0" : : "m"(control));
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&outer_init), &self) == 0 || self.dli_fname == nullptr) return;
    char path[4096];
    (void)std::snprintf(path, sizeof path, "%s", self.dli_fname);
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return;
    (void)std::snprintf(slash + 1, sizeof path - static_cast<std::size_t>(slash + 1 - path), "libinner.so");
    g_inner = dlopen(path, RTLD_NOW);
    if (g_inner == nullptr) (void)std::fprintf(stderr, "%s\n", dlerror());
}
