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
    bool in_main = false;
    for (const Frame& f : chain.frames) {
        // exit called from main is still the program's end.
        if (calls(f, "exit")) {
            c.kind = ContextKind::Exit;
            return c;
        }
        in_main = in_main || calls(f, "main");
    }
    if (in_main) {
        c.kind = ContextKind::Main;
        return c;
    }
    c.init_function = outermost_init_function(chain, n);
    if (chain.complete || c.init_function) c.kind = ContextKind::StartUp;
    return c;
}

}  // namespace watch
