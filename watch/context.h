// Where in a program's life a write happened, read from its call chain:
// pure, so that a table of chains tests it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "watch/call_chain.h"

namespace watch {

enum class ContextKind : std::uint8_t {
    StartUp,  // the initial thread before main: the loader or the C library running init functions
    Dlopen,   // inside a dlopen or dlmopen call
    Thread,   // in a thread other than the initial one
    Main,     // the initial thread, with main on its stack
    Exit,     // the initial thread, inside exit: destructors and exit handlers
    Unknown,  // a chain that ended too soon to tell
};

struct Context {
    ContextKind kind = ContextKind::Unknown;
    // Dlopen: "dlopen" or "dlmopen", and the name the first object the call
    // added has in the loader's list (empty where no load is known).
    std::string call;
    std::string file;
    // Dlopen: the frame that called dlopen. Thread: its start routine,
    // where the chain reached it.
    std::optional<Frame> caller;
    // The init function running the write, where one is on the stack: the
    // outermost within the dlopen call, or within the program's start.
    std::optional<Frame> init_function;

    bool operator==(const Context&) const = default;
};

// What a process's load events added, for naming the dlopen a write is in.
struct Loads {
    std::map<std::uint64_t, std::string> first_object;  // by load event: the first object it added
    std::uint64_t last = 0;                             // the latest load event; 0 for none
};

// Where main is in the chain: the frame named main, or in a stripped
// executable the one the C library's start calls.
std::optional<std::size_t> main_frame(const CallChain& chain);

// initial_thread: the thread is its process's first (its tid is the pid).
Context context_of(const CallChain& chain, bool initial_thread, const Loads& loads);

}  // namespace watch
