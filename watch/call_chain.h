// A traced thread's call chain as the namer reads it: each frame's object,
// function and source line, from the writer out to the stack's first frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace watch {

struct Frame {
    std::string object;                // the object's path, as the process maps it
    std::uint64_t address = 0;         // in the object file: the instruction, or for a caller the call
    std::string function;              // its symbol, demangled; empty where the object names none there
    std::uint64_t function_start = 0;  // in the object file; 0 where not known
    std::string source_file;           // where debug information has the line
    int line = 0;
    bool init_function = false;    // the function is one of its object's init functions
    std::uint64_t load = 0;        // the load event that mapped its object; 0 for what exec mapped
    std::uint64_t in_process = 0;  // the address in the process, for naming its source line later

    bool operator==(const Frame&) const = default;
};

struct CallChain {
    std::vector<Frame> frames;  // the innermost first: frames[0] holds the writer
    // The unwinding ended at the stack's outermost frame, whose caller the
    // CFI says is none (_start, or the thread's clone), rather than at a
    // frame it could not get past.
    bool complete = false;

    bool operator==(const CallChain&) const = default;
};

// The last path component: "libc.so.6" of "/lib/x86_64-linux-gnu/libc.so.6".
std::string base_name(const std::string& path);

// "fesetround"; "a function at libm.so.6+0x3a20" where the object names
// none but its start is known; else where the frame is, "libm.so.6+0x3a5c".
std::string function_text(const Frame& frame);

}  // namespace watch
