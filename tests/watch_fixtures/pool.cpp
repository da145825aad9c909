// libpool.so: start_pool(n) starts n worker threads that block every
// signal, then turn FTZ and DAZ on in their own state; the caller's thread
// keeps its own. Each worker names itself pool-N.
#include <pthread.h>
#include <signal.h>
#include <cstdint>
#include <cstdio>

namespace {

__attribute__((noinline)) void set_ftz() {
    std::uint32_t mxcsr = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    mxcsr |= 0x8040U;
    asm volatile("ldmxcsr %0" : : "m"(mxcsr));
}

}  // namespace

extern "C" void* worker(void* number_of_worker) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    char name[16];
    (void)std::snprintf(name, sizeof name, "pool-%d", *static_cast<const int*>(number_of_worker));
    pthread_setname_np(pthread_self(), name);
    set_ftz();
    return nullptr;
}

extern "C" int start_pool(int n) {
    pthread_t threads[8];
    int numbers[8];
    if (n > 8) n = 8;
    for (int i = 0; i < n; ++i) {
        numbers[i] = i + 1;
        if (pthread_create(&threads[i], nullptr, worker, &numbers[i]) != 0) return 1;
    }
    for (int i = 0; i < n; ++i) pthread_join(threads[i], nullptr);
    return 0;
}
