// watch_loader ACTION...: does each action in turn and writes one line per
// action, with errno as the action left it, so that a run under limwatch
// can be compared with a bare one byte for byte:
//   open:PATH        dlopen PATH in the main thread
//   thread:PATH      dlopen PATH in a new thread, joined
//   mopen:PATH       dlmopen PATH into a new namespace
//   call:PATH:NAME   dlopen PATH and call its function NAME (void, no arguments)
//   close:PATH       dlclose PATH as often as it was opened, so that it is
//                    unloaded
//   fork             fork: the child does the actions that follow, the parent
//                    waits for it and ends with its status
//   state            the x87 control word and MXCSR's control bits
//   fds              the open descriptors, "socket" after those that are one
//   own-socket:PATH  close every socket above descriptor 2, take a datagram
//                    pair (its first end on the lowest number freed), dlopen
//                    PATH and say how many bytes reached the pair's other end
//   exit:N           exit with status N at once
//   signal:N         raise signal N
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void* open_in_thread(void* path) {
    errno = EDOM;
    void* handle = dlopen(static_cast<const char*>(path), RTLD_NOW);
    (void)std::printf("thread dlopen %s errno %d\n", handle != nullptr ? "ok" : "failed", errno);
    return handle;  // loaded for the rest of the run, as in the main thread
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* action = argv[i];
        if (std::strncmp(action, "open:", 5) == 0) {
            errno = EDOM;  // a value dlopen itself never sets
            void* handle = dlopen(action + 5, RTLD_NOW);
            (void)std::printf("dlopen %s errno %d\n", handle != nullptr ? "ok" : "failed", errno);
        } else if (std::strncmp(action, "mopen:", 6) == 0) {
            errno = EDOM;
            void* handle = dlmopen(LM_ID_NEWLM, action + 6, RTLD_NOW);
            (void)std::printf("dlmopen %s errno %d\n", handle != nullptr ? "ok" : "failed", errno);
        } else if (std::strncmp(action, "thread:", 7) == 0) {
            pthread_t thread{};
            errno = EDOM;
            const int created = pthread_create(&thread, nullptr, open_in_thread, const_cast<char*>(action + 7));
            const int error = errno;
            if (created == 0) pthread_join(thread, nullptr);  // its line first, whichever thread runs first
            (void)std::printf("pthread_create %d errno %d\n", created, error);
        } else if (std::strncmp(action, "call:", 5) == 0) {
            char path[4096];
            (void)std::snprintf(path, sizeof path, "%s", action + 5);
            char* name = std::strrchr(path, ':');
            if (name == nullptr) return 2;
            *name++ = '\0';
            void* handle = dlopen(path, RTLD_NOW);
            auto* function = handle != nullptr ? reinterpret_cast<void (*)()>(dlsym(handle, name)) : nullptr;
            if (function != nullptr) function();
            (void)std::printf("call %s\n", function != nullptr ? "done" : "failed");
        } else if (std::strncmp(action, "close:", 6) == 0) {
            int closed = 0;
            for (void* handle = nullptr; (handle = dlopen(action + 6, RTLD_NOW | RTLD_NOLOAD)) != nullptr;) {
                // The handle just taken, and one that was there before it.
                dlclose(handle);
                if (dlclose(handle) != 0) break;
                ++closed;
            }
            (void)std::printf("dlclose %d\n", closed);
        } else if (std::strcmp(action, "fork") == 0) {
            (void)std::fflush(stdout);
            const pid_t child = fork();
            if (child > 0) {
                int status = 0;
                (void)waitpid(child, &status, 0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
            }
        } else if (std::strcmp(action, "state") == 0) {
            std::uint16_t control = 0;
            std::uint32_t mxcsr = 0;
            asm volatile("fnstcw %0" : "=m"(control));
            asm volatile("stmxcsr %0" : "=m"(mxcsr));
            (void)std::printf("state %04X %04X\n", control, mxcsr & ~0x3FU);
        } else if (std::strcmp(action, "fds") == 0) {
            // Asked of each number, opening nothing that would take one.
            for (int fd = 0; fd < 1024; ++fd) {
                struct stat st {};
                if (fcntl(fd, F_GETFD) != -1)
                    (void)std::printf("%d%s\n", fd, fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? " socket" : "");
            }
        } else if (std::strncmp(action, "own-socket:", 11) == 0) {
            for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
                struct stat st {};
                if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) (void)close(fd);
            }
            int pair[2] = {-1, -1};
            if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return 2;
            void* handle = dlopen(action + 11, RTLD_NOW);  // kept loaded, as the other actions keep theirs
            (void)handle;
            char buffer[8192];
            const ssize_t n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
            (void)std::printf("own socket received %zd bytes\n", n > 0 ? n : 0);
            (void)close(pair[0]);
            (void)close(pair[1]);
        } else if (std::strncmp(action, "exit:", 5) == 0) {
            (void)std::fflush(stdout);
            std::_Exit(static_cast<int>(std::strtol(action + 5, nullptr, 10)));
        } else if (std::strncmp(action, "signal:", 7) == 0) {
            (void)std::fflush(stdout);
            (void)std::raise(static_cast<int>(std::strtol(action + 7, nullptr, 10)));
        } else {
            (void)std::fprintf(stderr, "watch_loader: unknown action %s\n", action);
            return 2;
        }
    }
    return 0;
}
