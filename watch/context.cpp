#include "watch/context.h"

#include <cstddef>

namespace watch {
namespace {

bool calls(const Frame& f, const char* function) { return f.function == function; }

// The outermost frame before `end` that is an init function.
std::optional<Frame> outermost_init_function(const CallChain& chain, std::size_t end) {
    for (std::size_t i = end; i > 0; --i)
        if (chain.frames[i - 1].init_function) return chain.frames[i - 1];
    return std::nullopt;
}

// A thread's outermost frames are its C library's: the clone that made it
// and the routine that calls the thread's function (start_thread, which
// Debian's stripped libc does not name). The start routine is the frame
// those call: the innermost one outside the run of frames, at the chain's
// end, that share the outermost frame's object. Only a chain that reached
// the thread's first frame has that run whole.
std::optional<Frame> start_routine(const CallChain& chain) {
    const std::size_t n = chain.frames.size();
    if (!chain.complete || n == 0) return std::nullopt;
    const std::string& outermost = chain.frames[n - 1].object;
    std::size_t first_of_run = n - 1;
    while (first_of_run > 0 && chain.frames[first_of_run - 1].object == outermost) --first_of_run;
    if (first_of_run == 0) return std::nullopt;
    return chain.frames[first_of_run - 1];
}

}  // namespace

std::optional<std::size_t> main_frame(const CallChain& chain) {
    const std::vector<Frame>& f = chain.frames;
    for (std::size_t i = 0; i < f.size(); ++i)
        if (calls(f[i], "main")) return i;
    // A stripped executable names no main: it is the frame of the
    // executable that the C library's start (the frames, called from
    // _start, among which __libc_start_main is always named) calls, unless
    // that is one of the executable's init functions, which the same start
    // runs before main.
    const std::size_t n = f.size();
    if (!chain.complete || n < 3) return std::nullopt;
    const std::string& program = f[n - 1].object;
    const std::string& start = f[n - 2].object;
    if (start == program) return std::nullopt;
    std::size_t first_of_run = n - 2;
    bool libc_start = false;
    for (;; --first_of_run) {
        libc_start = libc_start || calls(f[first_of_run], "__libc_start_main");
        if (first_of_run == 0 || f[first_of_run - 1].object != start) break;
    }
    if (!libc_start || first_of_run == 0) return std::nullopt;
    const Frame& candidate = f[first_of_run - 1];
    if (candidate.object != program || candidate.init_function) return std::nullopt;
    return first_of_run - 1;
}

Context context_of(const CallChain& chain, bool initial_thread, const Loads& loads) {
    Context c;
    const std::size_t n = chain.frames.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Frame& f = chain.frames[i];
        if (!calls(f, "dlopen") && !calls(f, "dlmopen")) continue;
        c.kind = ContextKind::Dlopen;
        c.call = f.function;
        if (i + 1 < n) c.caller = chain.frames[i + 1];
        // The init function the call's loader runs tells which load it is,
        // and so which dlopen when one constructor dlopens another object;
        // without one on the stack it is the latest.
        c.init_function = outermost_init_function(chain, i);
        const std::uint64_t load = c.init_function ? c.init_function->load : loads.last;
        if (auto found = loads.first_object.find(load); found != loads.first_object.end()) c.file = found->second;
        return c;
    }
    if (!initial_thread) {
        c.kind = ContextKind::Thread;
        c.caller = start_routine(chain);
        return c;
    }
    for (const Frame& f : chain.frames) {
        // exit called from main is still the program's end.
        if (calls(f, "exit")) {
            c.kind = ContextKind::Exit;
            return c;
        }
    }
    if (main_frame(chain)) {
        c.kind = ContextKind::Main;
        return c;
    }
    c.init_function = outermost_init_function(chain, n);
    if (chain.complete || c.init_function) c.kind = ContextKind::StartUp;
    return c;
}

}  // namespace watch
