// The writers and system call sites of one function, from the candidates
// the byte scan found in it: the function is decoded from its start, and a
// candidate is an instruction only where one decoded so covers it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "watch/chain_trace.h"
#include "watch/code_map.h"
#include "watch/writer_analysis.h"
#include "watch/x86_decoder.h"

namespace watch {

struct FunctionTask {
    std::uint64_t start = 0;  // the function's range (function_bounds.h)
    std::uint64_t end = 0;
    std::uint64_t known_code_end = 0;
    // For each candidate, by address in the range, ascending: an address at
    // or before it where an instruction begins. The scan for the
    // candidates' instructions goes on from one to the next, or starts
    // again at the next one's boundary where that lies further on.
    struct Site {
        std::uint64_t address = 0;
        std::uint64_t boundary = 0;
    };
    std::vector<Site> candidates;
};

struct FunctionFindings {
    std::vector<Writer> writers;
    std::vector<SyscallSite> syscalls;  // the ones whose number is one the tracer must see
    std::uint64_t decoded_bytes = 0;
};

// `code` holds the bytes of the section the function is in, which begins at
// address `base`. `code32`: the object is an i386 one. `trace`: the chain
// from the task's start, followed already (chain_trace.h), for a task whose
// candidates all have that start for their boundary.
FunctionFindings scan_function(const X86Decoder& decoder, std::span<const std::uint8_t> code, std::uint64_t base,
                               const FunctionTask& task, bool code32, const ConstantReader& constants,
                               const ChainTrace* trace = nullptr);

// The system calls the tracer must see coming, by their numbers in each
// class: execve, execveat, ptrace, clone, clone3, fork, vfork.
bool is_watched_system_call(int number, bool code32);

}  // namespace watch
