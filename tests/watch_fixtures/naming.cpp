// naming MODE [PATH]: stops with int3 where the naming tests name it.
//   call            main -> outer -> middle -> stop_here
//   thread          a thread started at worker, which calls stop_here
//   open PATH       dlopen PATH (whose init function stops)
//   hidden PATH     dlopen PATH and call its call_hidden
#include <dlfcn.h>
#include <pthread.h>
#include <cstring>

extern "C" void stop_here();
extern "C" void middle(void (*stop)());
extern "C" void* worker(void*);

namespace {

void* g_loaded = nullptr;  // kept loaded for the rest of the run

__attribute__((noinline)) void outer() {
    middle(stop_here);
    asm volatile("");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::strcmp(argv[1], "call") == 0) {
        outer();
    } else if (std::strcmp(argv[1], "thread") == 0) {
        pthread_t t{};
        if (pthread_create(&t, nullptr, worker, nullptr) != 0) return 1;
        pthread_join(t, nullptr);
    } else if (argc > 2 && std::strcmp(argv[1], "open") == 0) {
        g_loaded = dlopen(argv[2], RTLD_NOW);
        if (g_loaded == nullptr) return 1;
    } else if (argc > 2 && std::strcmp(argv[1], "hidden") == 0) {
        g_loaded = dlopen(argv[2], RTLD_NOW);
        auto* call = g_loaded != nullptr ? reinterpret_cast<void (*)()>(dlsym(g_loaded, "call_hidden")) : nullptr;
        if (call == nullptr) return 1;
        call();
    }
    return 0;
}
