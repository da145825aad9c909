// librunpath.so: its RUNPATH is $ORIGIN/plugins, where libplugin.so (built
// like libfast.so) is the only copy; its functions dlopen it as a program's
// plugin loader does, by bare name and by $ORIGIN, which the loader
// resolves against the object that called dlopen.
#include <dlfcn.h>
#include <cstdio>

namespace {

void open_and_say(const char* name) {
    void* handle = dlopen(name, RTLD_NOW);
    const char* why = handle == nullptr ? dlerror() : nullptr;
    (void)std::printf("plugin %s %s\n", name, handle != nullptr ? "ok" : why != nullptr ? why : "failed");
}

}  // namespace

extern "C" void open_plugin_by_name() { open_and_say("libplugin.so"); }
extern "C" void open_plugin_by_origin() { open_and_say("$ORIGIN/plugins/libplugin.so"); }
