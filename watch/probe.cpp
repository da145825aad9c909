// limwatch-probe OBJECT: loads OBJECT alone into this fresh process and
// writes the float state before and after, and the objects the load
// brought in, itself first:
//   before\tX87\tMXCSR
//   after\tX87\tMXCSR
//   added\tPATH ...
// or "error\tTEXT" when the loader refused it. limwatch runs one of each
// class, so that an object is loaded by a process of its own class.
#include <dlfcn.h>
#include <link.h>
#include <cstdio>

#include "watch/float_state.h"
#include "watch/loaded_objects.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        (void)std::fputs("error\tusage: limwatch-probe OBJECT\n", stdout);
        return 2;
    }
    const unsigned long long adds = watch::objects_ever_loaded();
    const watch::FloatState before = watch::read_float_state();
    // Lazy binding: an object that refers to its host program's symbols
    // (an interpreter's extension module) still loads alone for its data.
    void* handle = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
    const watch::FloatState after = watch::read_float_state();
    if (handle == nullptr) {
        const char* why = dlerror();
        (void)std::printf("error\t%s\n", why != nullptr ? why : "not loaded");
        return 1;
    }
    (void)std::printf("before\t%04X\t%04X\nafter\t%04X\t%04X\n", before.x87_control, before.mxcsr, after.x87_control,
                      after.mxcsr);
    link_map* map = nullptr;
    if (watch::objects_ever_loaded() != adds && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0)
        for (; map != nullptr; map = map->l_next)
            if (map->l_name != nullptr && map->l_name[0] != '\0') (void)std::printf("added\t%s\n", map->l_name);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
