// The clock the walks are timed with: the time-stamp counter, read
// serialised, and its rate against the core's own clock.
//
// The counter ticks at a fixed rate (constant_tsc), not with the core's
// clock, which under a hypervisor and with boost is not the counter's. A
// ratio of two times read from it is a ratio of cycles as long as the core's
// clock holds between them, which is why every figure the limit compares is
// taken in the same run, interleaved. To print core cycles, ticks are
// divided by the ticks one core cycle takes, measured as a chain of
// dependent integer adds: an add takes one cycle on every x86-64 core, and
// a register-to-register add cannot be folded away at rename. The counter
// advances in steps of several ticks (walks.cpp measures the step and takes
// means that see through it).
#pragma once

#include <cstdint>

namespace bench {

// The counter after every instruction before it has completed, and before
// any after it has started: lfence holds back later instructions until the
// earlier ones are done (on AMD cores once the kernel has made it
// dispatch-serialising, which Linux does), rdtsc reads, lfence keeps what
// follows from starting before the read.
inline std::uint64_t ticks_before() {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    asm volatile("lfence\n\trdtsc\n\tlfence" : "=a"(low), "=d"(high) : : "memory");
    return std::uint64_t{high} << 32U | low;
}

// The counter once every instruction before it has executed (rdtscp waits
// for them), with nothing after it started before the read.
inline std::uint64_t ticks_after() {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    asm volatile("rdtscp\n\tlfence" : "=a"(low), "=d"(high) : : "ecx", "memory");
    return std::uint64_t{high} << 32U | low;
}

// Ticks of a chain of `adds` dependent register adds (a multiple of 100).
inline std::uint64_t ticks_of_adds(std::int32_t adds) {
    std::int32_t loops = adds / 100;
    std::uint64_t sum = 0;
    const std::uint64_t step = 1;
    const std::uint64_t start = ticks_before();
    asm volatile(".p2align 6\n1:\n\t.rept 100\n\taddq %[step], %[sum]\n\t.endr\n\tdecl %[loops]\n\tjnz 1b"
                 : [sum] "+r"(sum), [loops] "+r"(loops)
                 : [step] "r"(step)
                 : "cc");
    const std::uint64_t end = ticks_after();
    return end - start;
}

}  // namespace bench
