// trace_actions ACTION...: does each action in turn, writing what it sees
// itself (the unit's state by fnstcw and stmxcsr), so that a run under the
// tracer is checked against the program's own account, never the tracer's:
//   state            "state X87/MXCSR" (MXCSR without its flags)
//   fldcw:HEX        fldcw, then state
//   ldmxcsr:HEX      ldmxcsr, then state
//   vldmxcsr:HEX     vldmxcsr (AVX), then state
//   fldenv:HEX       fnstenv, the control word set to HEX, fldenv; state
//   frstor:HEX       fnsave, the control word set to HEX, frstor; state
//   fxrstor:HEX      fxsave, MXCSR set to HEX, fxrstor; state
//   xrstor:HEX       xsave, MXCSR set to HEX, xrstor; state
//   fninit           fninit; state
//   ftz-and-back     sets FTZ and puts it back in one function; state
//   thread:A,B,..    the actions A, B, ... in a new thread, joined
//   small:A,...      the same in a thread with a 16 KiB stack
//   thrd:A,...       the same in a C11 thread (thrd_create)
//   detached:A,...   the same in a thread that ends by pthread_exit, then
//                    main ends by pthread_exit too
//   pool:N           N threads that block every signal, set FTZ, say their
//                    state and SigBlk, and wait on a barrier
//   fork:A,...       the actions in a forked child, waited for
//   vfork:PATH[:ARG] vfork and exec PATH (with ARG) in the child, waited for
//   open:PATH        dlopen PATH
//   call:PATH:NAME   dlopen PATH and call its function NAME
//   read             "waiting", then a line of standard input, echoed
//   loop:N           N times FTZ on and off again (2N writers reached)
//   exec:PATH[:ARG]  exec PATH (with ARG) in this thread
//   spinner          a thread that loads MXCSR's own value again and again,
//                    never joined
//   closefds         close every descriptor above 2
//   _exit:N          _exit(N) at once
//   exit:N           exit(N)
//   signal:N         raise(N)
//   handler          a SIGUSR1 handler that sets FTZ, raised, then state
//   badmxcsr         ldmxcsr of a reserved bit (faults: SIGSEGV)
//   env, fds, status, stack: the environment, /proc/self/fd, the signal
//                    mask and dispositions of /proc/self/status, RLIMIT_STACK
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <threads.h>
#include <unistd.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

// What it loaded, loaded for the rest of the run.
std::vector<void*> kept;

unsigned short control_word() {
    unsigned short cw = 0;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
unsigned mxcsr() {
    unsigned m = 0;
    asm volatile("stmxcsr %0" : "=m"(m));
    return m;
}
void say_state(const char* who = "state") {
    (void)std::printf("%s %04X/%04X\n", who, control_word(), mxcsr() & ~0x3FU);
    (void)std::fflush(stdout);
}

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(list.substr(start, comma - start));
    parts.push_back(list.substr(start));
    return parts;
}

void run(const std::string& action);
void run_all(const std::string& list) {
    for (const std::string& a : split(list)) run(a);
}

void* thread_main(void* list) {
    run_all(*static_cast<std::string*>(list));
    return nullptr;
}

int c11_main(void* list) {
    run_all(*static_cast<std::string*>(list));
    return 0;
}

void* detached_main(void* list) {
    run_all(*static_cast<std::string*>(list));
    pthread_exit(nullptr);
}

pthread_barrier_t pool_barrier;
pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;

void* pool_worker(void* /*unused*/) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    const unsigned ftz = mxcsr() | 0x8000U;
    asm volatile("ldmxcsr %0" : : "m"(ftz));
    char line[256] = "";
    FILE* status = std::fopen(("/proc/self/task/" + std::to_string(gettid()) + "/status").c_str(), "r");
    std::string blocked;
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, "SigBlk:", 7) == 0) blocked = line;
    if (status != nullptr) (void)std::fclose(status);
    pthread_mutex_lock(&pool_lock);
    (void)std::printf("worker %04X/%04X %s", control_word(), mxcsr() & ~0x3FU, blocked.c_str());
    pthread_mutex_unlock(&pool_lock);
    pthread_barrier_wait(&pool_barrier);
    return nullptr;
}

void* spin(void* /*unused*/) {
    for (;;) {
        const unsigned same = mxcsr();
        asm volatile("ldmxcsr %0" : : "m"(same));
    }
}

[[gnu::noinline]] void ftz_and_back() {
    const unsigned found = mxcsr();
    const unsigned ftz = found | 0x8000U;
    asm volatile("ldmxcsr %0" : : "m"(ftz));
    asm volatile("ldmxcsr %0" : : "m"(found));
}

void on_usr1(int /*signo*/) {
    const unsigned ftz = mxcsr() | 0x8000U;
    asm volatile("ldmxcsr %0" : : "m"(ftz));
}

void print_file(const char* path, const char* prefix) {
    FILE* f = std::fopen(path, "r");
    char line[512];
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, prefix, std::strlen(prefix)) == 0) (void)std::fputs(line, stdout);
    if (f != nullptr) (void)std::fclose(f);
}

unsigned hex(const std::string& action) {
    return static_cast<unsigned>(std::strtoul(action.substr(action.find(':') + 1).c_str(), nullptr, 16));
}

void run(const std::string& a) {
    const std::string rest = a.find(':') == std::string::npos ? "" : a.substr(a.find(':') + 1);
    if (a == "state") {
        say_state();
    } else if (a.starts_with("fldcw:")) {
        const auto cw = static_cast<unsigned short>(hex(a));
        asm volatile("fldcw %0" : : "m"(cw));
        say_state();
    } else if (a.starts_with("ldmxcsr:")) {
        const unsigned m = hex(a);
        asm volatile("ldmxcsr %0" : : "m"(m));
        say_state();
    } else if (a.starts_with("vldmxcsr:")) {
        const unsigned m = hex(a);
        asm volatile("vldmxcsr %0" : : "m"(m));
        say_state();
    } else if (a.starts_with("fldenv:")) {
        alignas(16) unsigned short env[14] = {};
        asm volatile("fnstenv %0" : "=m"(env));
        env[0] = static_cast<unsigned short>(hex(a));
        asm volatile("fldenv %0" : : "m"(env));
        say_state();
    } else if (a.starts_with("frstor:")) {
        alignas(16) unsigned short area[54] = {};
        asm volatile("fnsave %0" : "=m"(area));
        area[0] = static_cast<unsigned short>(hex(a));
        asm volatile("frstor %0" : : "m"(area));
        say_state();
    } else if (a.starts_with("fxrstor:") || a.starts_with("xrstor:")) {
        alignas(64) unsigned char area[4096] = {};
        const bool xsave = a[0] == 'x';
        if (xsave)
            asm volatile("xsave %0" : "=m"(area) : "a"(3), "d"(0));
        else
            asm volatile("fxsave %0" : "=m"(area));
        const unsigned m = hex(a);
        std::memcpy(area + 24, &m, sizeof m);
        if (xsave)
            asm volatile("xrstor %0" : : "m"(area), "a"(3), "d"(0));
        else
            asm volatile("fxrstor %0" : : "m"(area));
        say_state();
    } else if (a == "fninit") {
        asm volatile("fninit");
        say_state();
    } else if (a == "ftz-and-back") {
        ftz_and_back();
        say_state();
    } else if (a.starts_with("thread:") || a.starts_with("small:") || a.starts_with("detached:")) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (a.starts_with("small:")) pthread_attr_setstacksize(&attr, std::size_t{16} * 1024);
        std::string list = rest;
        pthread_t thread{};
        const bool detached = a.starts_with("detached:");
        if (pthread_create(&thread, &attr, detached ? detached_main : thread_main, &list) != 0) {
            (void)std::printf("pthread_create failed\n");
            return;
        }
        if (!detached) {
            pthread_join(thread, nullptr);
            return;
        }
        pthread_exit(nullptr);  // main goes; the process ends with its last thread
    } else if (a.starts_with("thrd:")) {
        std::string list = rest;
        thrd_t thread{};
        if (thrd_create(&thread, c11_main, &list) == thrd_success) (void)thrd_join(thread, nullptr);
    } else if (a.starts_with("pool:")) {
        const unsigned n = hex(a);
        pthread_barrier_init(&pool_barrier, nullptr, n + 1);
        std::vector<pthread_t> threads(n);
        for (pthread_t& t : threads) pthread_create(&t, nullptr, pool_worker, nullptr);
        pthread_barrier_wait(&pool_barrier);
        for (const pthread_t& t : threads) pthread_join(t, nullptr);
        say_state("main");
    } else if (a.starts_with("fork:")) {
        (void)std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            run_all(rest);
            (void)std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        (void)std::printf("child status %d\n", status);
    } else if (a.starts_with("vfork:")) {
        (void)std::fflush(stdout);
        const std::size_t colon = rest.find(':');
        const std::string path = rest.substr(0, colon);
        std::string arg = colon == std::string::npos ? "" : rest.substr(colon + 1);
        char* const argv[] = {const_cast<char*>(path.c_str()), arg.empty() ? nullptr : arg.data(), nullptr};
        // cppcheck-suppress vforkCalled ; the vfork child is the case under test
        const pid_t child = vfork();
        if (child == 0) {
            execve(path.c_str(), argv, environ);
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        (void)std::printf("child status %d\n", status);
    } else if (a.starts_with("open:")) {
        void* handle = dlopen(rest.c_str(), RTLD_NOW);
        kept.push_back(handle);
        (void)std::printf("dlopen %s\n", handle != nullptr ? "ok" : dlerror());
    } else if (a.starts_with("call:")) {
        const std::string path = rest.substr(0, rest.rfind(':'));
        void* handle = dlopen(path.c_str(), RTLD_NOW);
        kept.push_back(handle);
        void* function = handle != nullptr ? dlsym(handle, rest.substr(rest.rfind(':') + 1).c_str()) : nullptr;
        if (function != nullptr) reinterpret_cast<void (*)()>(function)();
        say_state();
    } else if (a.starts_with("loop:")) {
        const unsigned found = mxcsr();
        const unsigned ftz = found | 0x8000U;
        for (unsigned i = 0, n = static_cast<unsigned>(std::strtoul(rest.c_str(), nullptr, 10)); i < n; ++i) {
            asm volatile("ldmxcsr %0" : : "m"(ftz));
            asm volatile("ldmxcsr %0" : : "m"(found));
        }
    } else if (a.starts_with("exec:")) {
        (void)std::fflush(stdout);
        const std::size_t colon = rest.find(':');
        const std::string path = rest.substr(0, colon);
        std::string arg = colon == std::string::npos ? "" : rest.substr(colon + 1);
        char* const argv[] = {const_cast<char*>(path.c_str()), arg.empty() ? nullptr : arg.data(), nullptr};
        execve(path.c_str(), argv, environ);
        (void)std::printf("exec failed\n");
    } else if (a == "spinner") {
        pthread_t thread{};
        pthread_create(&thread, nullptr, spin, nullptr);
    } else if (a == "read") {
        (void)std::printf("waiting\n");
        (void)std::fflush(stdout);
        char line[256] = "";
        if (std::fgets(line, sizeof line, stdin) != nullptr) (void)std::printf("read %s", line);
    } else if (a == "closefds") {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
    } else if (a.starts_with("_exit:")) {
        (void)std::fflush(stdout);
        _exit(static_cast<int>(hex(a)));
    } else if (a.starts_with("exit:")) {
        std::exit(static_cast<int>(hex(a)));
    } else if (a.starts_with("signal:")) {
        (void)std::fflush(stdout);
        (void)raise(static_cast<int>(hex(a)));
    } else if (a == "handler") {
        (void)std::signal(SIGUSR1, on_usr1);
        (void)raise(SIGUSR1);
        // cppcheck-suppress unreachableCode ; raise returns once the handler has run
        say_state();
    } else if (a == "badmxcsr") {
        (void)std::fflush(stdout);
        const unsigned bad = 0x10000U | 0x1F80U;
        asm volatile("ldmxcsr %0" : : "m"(bad));
        say_state();
    } else if (a == "env") {
        for (char** e = environ; *e != nullptr; ++e) (void)std::printf("env %s\n", *e);
    } else if (a == "fds") {
        DIR* dir = opendir("/proc/self/fd");
        std::vector<std::string> names;
        // cppcheck-suppress readdirCalled ; one thread reads the folder
        for (dirent* e; dir != nullptr && (e = readdir(dir)) != nullptr;)
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        if (dir != nullptr) closedir(dir);
        for (const std::string& n : names) {
            char target[256] = "";
            const ssize_t len = readlink(("/proc/self/fd/" + n).c_str(), target, sizeof target - 1);
            if (len > 0 && std::string(target, static_cast<std::size_t>(len)).find("/proc/") != std::string::npos)
                continue;  // the directory stream itself
            (void)std::printf("fd %s\n", n.c_str());
        }
    } else if (a == "status") {
        // The process's own (SigQ counts the whole user's queued signals).
        for (const char* line : {"SigPnd", "SigBlk", "SigIgn", "SigCgt"}) print_file("/proc/self/status", line);
    } else if (a == "stack") {
        rlimit limit{};
        getrlimit(RLIMIT_STACK, &limit);
        (void)std::printf("stack %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
    } else {
        (void)std::printf("unknown action %s\n", a.c_str());
    }
    (void)std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) run(argv[i]);
    return 0;
}
