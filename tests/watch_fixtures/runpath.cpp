// librunpath.so: its RUNPATH is $ORIGIN/plugins, where libplugin.so (built
// like libfast.so) is the only copy; its functions dlopen it as a program's
// plugin loader does, by bare name and by $ORIGIN, which the loader
// resolves against the object that called dlopen.
#include <dlfcn.h>
#include <cstdio>

namespace {

// The plugins stay loaded for the rest of the run, as a program's would.
void* g_by_name = nullptr;
void* g_by_origin = nullptr;

void* open_and_say(const char* name) {
    void* handle = dlopen(name, RTLD_NOW);
    const char* why = handle == nullptr ? dlerror() : nullptr;
    (void)std::printf("plugin %s %s\n", name, handle != nullptr ? "ok" : why != nullptr ? why : "failed");
    return handle;
}

}  // namespace

extern "C" void open_plugin_by_name() { g_by_name = open_and_say("libplugin.so"); }
extern "C" void open_plugin_by_origin() { g_by_origin = open_and_say("$ORIGIN/plugins/libplugin.so"); }
