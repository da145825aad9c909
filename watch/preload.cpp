// liblimwatch.so, preloaded by limwatch into the program it watches. It reads
// the float state at the program's start (after the start-up objects' own
// constructors, which run before a preloaded library's), around every
// dlopen and dlmopen in the calling thread, at each thread's start and end,
// and at exit, and sends a record (watch/record.h) to limwatch for each change.
//
// The hooks run inside any program, from any thread, even from other
// libraries' constructors before this library's own has run: they allocate
// nothing, take no lock of their own (the loader's own lock is taken by
// dl_iterate_phdr, dladdr and dlinfo as by dlopen itself), keep errno and
// use only the stack and this thread's static TLS.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "watch/float_state.h"
#include "watch/loaded_objects.h"
#include "watch/record.h"

namespace {

using watch::FloatState;
using watch::record::Writer;

#if defined(__x86_64__)
constexpr char kClass[] = "x86_64";
#else
constexpr char kClass[] = "i386";
#endif

// Keeps errno as the hook found it (or as the real call left it).
class KeptErrno {
public:
    KeptErrno() : saved_(errno) {}
    ~KeptErrno() { errno = saved_; }
    KeptErrno(const KeptErrno&) = delete;
    KeptErrno& operator=(const KeptErrno&) = delete;

private:
    int saved_;
};

using DlopenFunction = void* (*)(const char*, int);
using DlmopenFunction = void* (*)(Lmid_t, const char*, int);
using StartRoutine = void* (*)(void*);
using PthreadCreateFunction = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);

// Set up once, by the first of the constructor and the hooks to run.
std::atomic<int> g_setup{0};  // 0 not yet, 1 being set up, 2 done
std::atomic<DlopenFunction> g_real_dlopen{nullptr};
std::atomic<DlmopenFunction> g_real_dlmopen{nullptr};
std::atomic<PthreadCreateFunction> g_real_pthread_create{nullptr};
// Written once by the set-up, read by hooks in any thread (one that runs
// while another thread sets up finds them still unset, and watches nothing).
std::atomic<int> g_socket{-1};
dev_t g_socket_device = 0;  // set before g_socket, which publishes them
ino_t g_socket_inode = 0;
std::atomic<bool> g_restore{false};
std::atomic<unsigned long> g_calls{0};

template <class Function> Function resolve(std::atomic<Function>& slot, const char* name) {
    Function f = slot.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        slot.store(f, std::memory_order_release);
    }
    return f;
}

// The socket's descriptor is never 0, 1 or 2 (which may be closed, and
// belong to the program) and is closed on exec, where the next program's
// copy of this library opens its own.
void connect_to_limwatch() {
    const char* value = std::getenv(watch::record::kVariable);
    if (value == nullptr) return;
    const char* colon = std::strchr(value, ':');
    if (colon == nullptr) return;
    const std::size_t mode_length = static_cast<std::size_t>(colon - value);
    g_restore = mode_length == sizeof watch::record::kRestoreMode - 1 &&
                std::strncmp(value, watch::record::kRestoreMode, mode_length) == 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(colon + 1) >= sizeof address.sun_path) return;
    std::strcpy(address.sun_path, colon + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = high;
    }
    if (fd < 0) return;
    struct stat socket_file {};
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || fstat(fd, &socket_file) != 0) {
        close(fd);
        return;
    }
    g_socket_device = socket_file.st_dev;
    g_socket_inode = socket_file.st_ino;
    g_socket = fd;
}

// The program may close the socket and take its number for a descriptor of
// its own: a record is sent only while the number still holds this socket.
void send_record(const Writer& w) {
    const int fd = g_socket.load(std::memory_order_relaxed);
    struct stat now {};
    if (fd >= 0 && fstat(fd, &now) == 0 && now.st_dev == g_socket_device && now.st_ino == g_socket_inode)
        (void)send(fd, w.data(), w.size(), MSG_NOSIGNAL);
}

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }
unsigned long thread_id() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

// What this thread last saw of its state, and where.
struct ThreadWatch {
    FloatState last_seen;
    bool known;
    char last_point[512];
};
__thread ThreadWatch t_watch __attribute__((tls_model("initial-exec")));

// `what`, or `what("name")` for a call.
void set_point(const char* what, const char* name) {
    std::size_t n = 0;
    auto add = [&n](const char* text) {
        for (; *text != '\0' && n + 1 < sizeof t_watch.last_point; ++text) t_watch.last_point[n++] = *text;
    };
    add(what);
    if (name != nullptr) {
        add("(\"");
        add(name);
        add("\")");
    }
    t_watch.last_point[n] = '\0';
}

// A change since this thread last looked, which no load explains.
void check_running(FloatState now) {
    if (t_watch.known && !(now == t_watch.last_seen)) {
        Writer w("running");
        w.number(process_id()).number(thread_id());
        w.hex4(t_watch.last_seen.x87_control).hex4(t_watch.last_seen.mxcsr).hex4(now.x87_control).hex4(now.mxcsr);
        send_record(w.text(t_watch.last_point));
    }
    t_watch.last_seen = now;
    t_watch.known = true;
}

// The program's arguments, separated by spaces, as far as the buffer goes.
void read_command(char* out, std::size_t size) {
    out[0] = '\0';
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0) return;
    while (n > 0 && out[n - 1] == '\0') --n;
    for (ssize_t i = 0; i < n; ++i)
        if (out[i] == '\0') out[i] = ' ';
    out[n] = '\0';
}

// An object's name as the loader keeps it, made absolute against the
// working directory (which the loader used) where it was given relative.
class AbsolutePath {
public:
    explicit AbsolutePath(const char* name) {
        path_[0] = '\0';
        if (name == nullptr) return;
        std::size_t n = 0;
        if (name[0] != '/' && name[0] != '\0' && getcwd(path_, sizeof path_ - 2) != nullptr) {
            n = std::strlen(path_);
            path_[n++] = '/';
            while (name[0] == '.' && name[1] == '/') name += 2;
        }
        for (; *name != '\0' && n + 1 < sizeof path_; ++name) path_[n++] = *name;
        path_[n] = '\0';
    }
    const char* c_str() const { return path_; }

private:
    char path_[4096];
};

const char* own_path() {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&read_command), &info) != 0 ? info.dli_fname : nullptr;
}

int send_loaded(dl_phdr_info* info, std::size_t /*size*/, void* own) {
    const char* name = info->dlpi_name;
    if (name != nullptr && name[0] == '/' && (own == nullptr || std::strcmp(name, static_cast<const char*>(own)) != 0))
        send_record(Writer("loaded").number(process_id()).text(name));
    return 0;
}

// A shadow stack would refuse the return into the caller's code: where it is
// on, the real functions are called directly.
std::atomic<bool> g_shadow_stack{false};

bool shadow_stack_on() {
#if defined(__x86_64__)
    constexpr int kShadowStackStatus = 0x5005;  // ARCH_SHSTK_STATUS
    unsigned long features = 0;
    return syscall(SYS_arch_prctl, kShadowStackStatus, &features) == 0 && (features & 1U) != 0;
#else
    return false;
#endif
}

void set_up() {
    int expected = 0;
    if (!g_setup.compare_exchange_strong(expected, 1)) return;
    g_shadow_stack = shadow_stack_on();
    (void)resolve(g_real_dlopen, "dlopen");
    (void)resolve(g_real_dlmopen, "dlmopen");
    (void)resolve(g_real_pthread_create, "pthread_create");
    connect_to_limwatch();
    g_setup.store(2);
}

// A child forked without exec goes on with this image: it says whose child
// it is, so that its changes carry the command.
void after_fork_in_child() {
    const KeptErrno kept;
    send_record(Writer("forked").number(process_id()).number(static_cast<unsigned long>(getppid())));
}

__attribute__((constructor)) void at_start() {
    const KeptErrno kept;
    const FloatState now = watch::read_float_state();
    set_up();
    const bool changed = !(now == watch::kExecState);
    if (changed && g_socket >= 0) {
        const char* own = own_path();
        dl_iterate_phdr(send_loaded, const_cast<char*>(own));
    }
    const bool restored = changed && g_restore;
    if (restored) watch::load_float_state(watch::kExecState);
    t_watch.last_seen = restored ? watch::kExecState : now;
    t_watch.known = true;
    set_point("start", nullptr);
    if (g_socket < 0) return;  // no limwatch to tell
    (void)pthread_atfork(nullptr, nullptr, after_fork_in_child);
    char command[2048];
    read_command(command, sizeof command);
    Writer w("start");
    w.number(process_id()).number(thread_id()).text(kClass).hex4(now.x87_control).hex4(now.mxcsr);
    send_record(w.number(restored ? 1 : 0).text(command));
}

__attribute__((destructor)) void at_exit() {
    const KeptErrno kept;
    check_running(watch::read_float_state());
}

// The loader takes the object that called dlopen or dlmopen from the call's
// return address: the caller's RUNPATH and RPATH are searched for a bare
// name, $ORIGIN is the caller's folder, and a caller in another namespace
// loads into its own. Called from the hook, the caller would be this
// library. So the real function is entered with a return address inside the
// caller's own code, at a "gadget" there, and under the arguments on the
// stack the address of the code that goes on here: the loader sees the
// caller, and its return runs the gadget, which comes back here. On x86-64,
// whose arguments are in registers, the gadget is any `ret` byte. On i386,
// whose arguments are on the stack, it is an `add $n, %esp` and pops (of
// registers other than eax, the result, and esp) that together take off as
// many words as there are arguments, then `ret`, as ends many of its
// functions; the registers it pops are put back here.
#if defined(__x86_64__)
// void* limwatch_call_through(void* function, const void* gadget,
//                             uintptr_t a0, uintptr_t a1, uintptr_t a2)
asm(R"(
    .text
    .p2align 4
    .hidden limwatch_call_through
    .type limwatch_call_through, @function
limwatch_call_through:
    push %rbp
    mov %rsp, %rbp
    and $-16, %rsp
    sub $8, %rsp
    lea 1f(%rip), %rax
    push %rax                   # where the gadget's `ret` returns to
    push %rsi                   # the return address the function sees
    mov %rdi, %rax
    mov %rdx, %rdi
    mov %rcx, %rsi
    mov %r8, %rdx
    jmp *%rax                   # entered with rsp = 8 mod 16, as after a call
1:
    mov %rbp, %rsp
    pop %rbp
    ret
    .size limwatch_call_through, .-limwatch_call_through
)");
extern "C" __attribute__((visibility("hidden"))) void* limwatch_call_through(void* function, const void* gadget,
                                                                             std::uintptr_t a0, std::uintptr_t a1,
                                                                             std::uintptr_t a2);
constexpr std::size_t kGadgetReach = 1;

// The words of arguments the gadget at `code` takes off the stack, or -1.
int gadget_words(const unsigned char* code) { return code[0] == 0xC3 ? 0 : -1; }
#else
// void* limwatch_call_through(void* function, const void* gadget,
//                             const uintptr_t* words, uintptr_t count)
asm(R"(
    .text
    .p2align 4
    .hidden limwatch_call_through
    .type limwatch_call_through, @function
limwatch_call_through:
    push %ebp
    mov %esp, %ebp
    push %ebx
    push %esi
    push %edi
    mov %esp, %ecx              # the saved registers, found again at 1:
    mov 20(%ebp), %edx
    lea 24(,%edx,4), %eax
    neg %eax
    and $15, %eax               # so that the function is entered with esp = 12 mod 16
    and $-16, %esp
    sub %eax, %esp
    push %ecx
    call 2f                     # pushes the address of 1:, where the gadget's `ret` returns
1:
    mov (%esp), %esp
    pop %edi
    pop %esi
    pop %ebx
    pop %ebp
    ret
2:
    mov 16(%ebp), %esi
    mov 20(%ebp), %edx
3:
    test %edx, %edx
    jz 4f
    dec %edx
    push (%esi,%edx,4)          # the words, the first on top
    jmp 3b
4:
    push 12(%ebp)               # the return address the function sees
    jmp *8(%ebp)
    .size limwatch_call_through, .-limwatch_call_through
)");
extern "C" __attribute__((visibility("hidden"))) void* limwatch_call_through(void* function, const void* gadget,
                                                                             const std::uintptr_t* words,
                                                                             std::uintptr_t count);
constexpr std::size_t kGadgetReach = 8;  // add $n, %esp (3 bytes), four pops, ret

int gadget_words(const unsigned char* code) {
    auto pop = [](unsigned char c) { return c >= 0x59 && c <= 0x5F && c != 0x5C; };
    std::size_t i = 0;
    int words = 0;
    if (code[0] == 0x83 && code[1] == 0xC4 && code[2] < 0x80 && code[2] % 4 == 0) {
        words = code[2] / 4;
        i = 3;
    }
    for (int pops = 0; pops < 4 && pop(code[i]); ++pops, ++i) ++words;
    return code[i] == 0xC3 ? words : -1;
}
#endif

struct GadgetSearch {
    std::uintptr_t caller;
    int least_words;  // the arguments
    const void* gadget;
    int words;
};

bool take_gadget(GadgetSearch& search, std::uintptr_t at) {
    const int words = gadget_words(reinterpret_cast<const unsigned char*>(at));  // NOLINT(performance-no-int-to-ptr)
    if (words < search.least_words || words > 16) return false;
    search.gadget = reinterpret_cast<const void*>(at);  // NOLINT(performance-no-int-to-ptr)
    search.words = words;
    return true;
}

// In the executable segment that holds the caller: from the caller on, then
// from the segment's start.
int find_gadget(dl_phdr_info* info, std::size_t /*size*/, void* data) {
    auto* search = static_cast<GadgetSearch*>(data);
    for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type != PT_LOAD || (p.p_flags & PF_X) == 0 || p.p_filesz < kGadgetReach) continue;
        const std::uintptr_t start = info->dlpi_addr + p.p_vaddr;
        const std::uintptr_t end = start + p.p_filesz - kGadgetReach + 1;
        if (search->caller < start || search->caller >= end) continue;
        for (std::uintptr_t at = search->caller; at < end; ++at)
            if (take_gadget(*search, at)) return 1;
        for (std::uintptr_t at = start; at < search->caller; ++at)
            if (take_gadget(*search, at)) return 1;
        return 1;
    }
    return 0;
}

// Call `function` (dlopen or dlmopen, with its `count` arguments) as if from
// `caller`; where no gadget is found, call it directly by `direct`.
template <class Direct>
void* call_as(const void* caller, void* function, const std::uintptr_t (&args)[3], int count, Direct direct) {
    GadgetSearch search{reinterpret_cast<std::uintptr_t>(caller), count, nullptr, 0};
#if defined(__x86_64__)
    search.least_words = 0;
#endif
    {
        const KeptErrno kept;
        if (!g_shadow_stack) dl_iterate_phdr(find_gadget, &search);
    }
    if (search.gadget == nullptr) return direct();
#if defined(__x86_64__)
    return limwatch_call_through(function, search.gadget, args[0], args[1], args[2]);
#else
    std::uintptr_t words[16] = {args[0], args[1], args[2]};
    return limwatch_call_through(function, search.gadget, words, static_cast<std::uintptr_t>(search.words));
#endif
}

// Around one dlopen or dlmopen call: the state before and after, and when
// it changed, the objects the call added and the object that called.
template <class Call> void* watched_load(const char* function, const char* file, const void* caller, Call call) {
    unsigned long long adds_before = 0;
    {
        const KeptErrno kept;
        set_up();
        check_running(watch::read_float_state());
        adds_before = watch::objects_ever_loaded();
    }
    void* handle = call();
    const KeptErrno kept;  // as the real call left it
    const FloatState after = watch::read_float_state();
    const FloatState before = t_watch.last_seen;
    if (!(after == before)) {
        const unsigned long call_number = g_calls.fetch_add(1) + 1;
        link_map* map = nullptr;
        if (handle != nullptr && watch::objects_ever_loaded() != adds_before &&
            dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0)
            for (; map != nullptr; map = map->l_next)
                if (map->l_name != nullptr && map->l_name[0] != '\0')
                    send_record(Writer("added")
                                    .number(process_id())
                                    .number(call_number)
                                    .text(AbsolutePath(map->l_name).c_str()));
        Dl_info info{};
        const char* caller_path = dladdr(caller, &info) != 0 ? info.dli_fname : nullptr;
        char executable[1024];
        if (caller_path == nullptr || caller_path[0] == '\0') {
            const ssize_t n = readlink("/proc/self/exe", executable, sizeof executable - 1);
            executable[n > 0 ? n : 0] = '\0';
            caller_path = executable;
        }
        const bool restored = g_restore;
        if (restored) watch::load_float_state(before);
        Writer w("load");
        w.number(process_id()).number(thread_id()).number(call_number).text(function);
        w.hex4(before.x87_control).hex4(before.mxcsr).hex4(after.x87_control).hex4(after.mxcsr);
        send_record(w.number(restored ? 1 : 0)
                        .text(AbsolutePath(caller_path).c_str())
                        .text(file == nullptr ? "(the program)" : file));
        t_watch.last_seen = restored ? before : after;
    }
    set_point(function, file == nullptr ? "(the program)" : file);
    return handle;
}

// The start of each thread, with what it needs from its creator. The slots
// are taken and given back without a lock; a thread created while all are
// taken runs unwatched.
struct ThreadStart {
    std::atomic<bool> taken;
    StartRoutine routine;
    void* argument;
    FloatState creator_state;
    unsigned long creator;
};
ThreadStart g_thread_starts[64];

void* watched_thread(void* slot) {
    auto* start = static_cast<ThreadStart*>(slot);
    const StartRoutine routine = start->routine;
    void* const argument = start->argument;
    const FloatState creator_state = start->creator_state;
    const unsigned long creator = start->creator;
    start->taken.store(false, std::memory_order_release);
    {
        const KeptErrno kept;
        const FloatState now = watch::read_float_state();
        const bool changed = !(now == creator_state);
        const bool restored = changed && g_restore;
        if (changed) {
            if (restored) watch::load_float_state(creator_state);
            Writer w("thread");
            w.number(process_id()).number(thread_id()).number(creator);
            w.hex4(creator_state.x87_control).hex4(creator_state.mxcsr).hex4(now.x87_control).hex4(now.mxcsr);
            send_record(w.number(restored ? 1 : 0));
        }
        t_watch.last_seen = restored ? creator_state : now;
        t_watch.known = true;
        set_point("the start of the thread", nullptr);
    }
    void* result = routine(argument);
    const KeptErrno kept;
    check_running(watch::read_float_state());
    return result;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
    const void* caller = __builtin_return_address(0);
    return watched_load("dlopen", file, caller, [&]() -> void* {
        const DlopenFunction real = resolve(g_real_dlopen, "dlopen");
        if (real == nullptr) return nullptr;
        const std::uintptr_t args[3] = {reinterpret_cast<std::uintptr_t>(file), static_cast<std::uintptr_t>(mode), 0};
        return call_as(caller, reinterpret_cast<void*>(real), args, 2, [&] { return real(file, mode); });
    });
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the header's are reserved names
__attribute__((visibility("default"))) void* dlmopen(Lmid_t namespace_id, const char* file, int mode) {
    const void* caller = __builtin_return_address(0);
    return watched_load("dlmopen", file, caller, [&]() -> void* {
        const DlmopenFunction real = resolve(g_real_dlmopen, "dlmopen");
        if (real == nullptr) return nullptr;
        const std::uintptr_t args[3] = {static_cast<std::uintptr_t>(namespace_id),
                                        reinterpret_cast<std::uintptr_t>(file), static_cast<std::uintptr_t>(mode)};
        return call_as(caller, reinterpret_cast<void*>(real), args, 3, [&] { return real(namespace_id, file, mode); });
    });
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the header's are reserved names
__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                          StartRoutine routine, void* argument) {
    PthreadCreateFunction real = nullptr;
    ThreadStart* slot = nullptr;
    {
        const KeptErrno kept;
        real = resolve(g_real_pthread_create, "pthread_create");
        if (real == nullptr) return EAGAIN;
        set_up();
        const FloatState now = watch::read_float_state();
        check_running(now);
        for (ThreadStart& s : g_thread_starts) {
            bool expected = false;
            if (s.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                slot = &s;
                break;
            }
        }
        if (slot != nullptr) {
            slot->routine = routine;
            slot->argument = argument;
            slot->creator_state = now;
            slot->creator = thread_id();
        }
    }
    if (slot == nullptr) return real(thread, attributes, routine, argument);
    const int result = real(thread, attributes, watched_thread, slot);
    if (result != 0) slot->taken.store(false, std::memory_order_release);
    return result;
}

}  // extern "C"
