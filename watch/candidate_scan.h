// Where in a run of machine code an instruction that writes the float
// control state, or a system call, may begin: a scan of the bytes for their
// opcodes, cheap enough to run over every byte of an object's code. What it
// finds is a superset: a candidate is an instruction only where decoding from
// a point known to begin one (its function's start) arrives at it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace watch {

enum class CandidateKind : std::uint8_t { Writer, SystemCall };

struct Candidate {
    std::uint64_t offset = 0;  // of the opcode's first byte in the code scanned
    CandidateKind kind = CandidateKind::Writer;
};

// By offset. `code32`: the code is i386 code, whose system calls are
// int 0x80 and call *%gs:0x10; x86-64 code's is syscall.
std::vector<Candidate> find_candidates(std::span<const std::uint8_t> code, bool code32);

}  // namespace watch
