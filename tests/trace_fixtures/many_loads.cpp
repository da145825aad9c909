// many_loads FOLDER N: dlopens FOLDER/libsmall0.so … libsmallN-1.so in turn.
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Each library stays loaded for the rest of the run.
std::vector<void*> kept;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const auto n = static_cast<int>(std::strtol(argv[2], nullptr, 10));
    for (int i = 0; i < n; ++i) {
        const std::string path = std::string(argv[1]) + "/libsmall" + std::to_string(i) + ".so";
        kept.push_back(dlopen(path.c_str(), RTLD_NOW));
        if (kept.back() == nullptr) {
            (void)std::fprintf(stderr, "%s\n", dlerror());
            return 1;
        }
    }
    return 0;
}
