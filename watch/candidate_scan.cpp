#include "watch/candidate_scan.h"

#include <array>
#include <bit>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace watch {
namespace {

// A ModRM byte's reg field, and whether it names memory (mod is not 3).
constexpr unsigned reg_field(std::uint8_t modrm) { return (modrm >> 3) & 7U; }
constexpr bool names_memory(std::uint8_t modrm) { return (modrm >> 6) != 3; }

// The opcode bytes a candidate can begin with: everything else is passed
// over by one table look-up.
constexpr std::array<bool, 256> first_bytes() {
    std::array<bool, 256> first{};
    for (const unsigned b : {0x0FU, 0xC4U, 0xC5U, 0xD9U, 0xDBU, 0xDDU, 0xCDU, 0x65U}) first[b] = true;
    return first;
}
constexpr std::array<bool, 256> kFirstBytes = first_bytes();

// The writer that may begin at code[i] (whose byte is one of kFirstBytes):
//   0F AE /1 /2 /5 mem   fxrstor, ldmxcsr, xrstor (and their REX.W forms)
//   0F C7 /3 mem         xrstors
//   C5 vv AE /2 mem      vldmxcsr, two-byte VEX (map 0F implied)
//   C4 rm vv AE /2 mem   vldmxcsr, three-byte VEX with map 0F (mmmmm = 1)
//   D9 /4 /5 /6 mem      fldenv, fldcw, fnstenv (fstenv is fwait, fnstenv)
//   DD /4 /6 mem         frstor, fnsave (fsave is fwait, fnsave)
//   DB E3                fninit (finit is fwait, fninit)
bool writer_at(std::span<const std::uint8_t> code, std::size_t i) {
    const std::size_t left = code.size() - i;
    const auto at = [&](std::size_t k) { return code[i + k]; };
    switch (code[i]) {
    case 0x0F:
        if (left < 3) return false;
        if (at(1) == 0xAE) {
            const unsigned reg = reg_field(at(2));
            return names_memory(at(2)) && (reg == 1 || reg == 2 || reg == 5);
        }
        return at(1) == 0xC7 && names_memory(at(2)) && reg_field(at(2)) == 3;
    case 0xC5: return left >= 4 && at(2) == 0xAE && names_memory(at(3)) && reg_field(at(3)) == 2;
    case 0xC4:
        return left >= 5 && (at(1) & 0x1FU) == 1 && at(3) == 0xAE && names_memory(at(4)) && reg_field(at(4)) == 2;
    case 0xD9: {
        if (left < 2) return false;
        const unsigned reg = reg_field(at(1));
        return names_memory(at(1)) && reg >= 4 && reg <= 6;
    }
    case 0xDD: return left >= 2 && names_memory(at(1)) && (reg_field(at(1)) == 4 || reg_field(at(1)) == 6);
    case 0xDB: return left >= 2 && at(1) == 0xE3;
    default: return false;
    }
}

bool system_call_at(std::span<const std::uint8_t> code, std::size_t i, bool code32) {
    const std::size_t left = code.size() - i;
    if (!code32) return left >= 2 && code[i] == 0x0F && code[i + 1] == 0x05;
    // int 0x80; call *%gs:0x10, the entry the C library keeps in its thread
    // block (65 FF 15 and the 32-bit displacement 0x10).
    if (code[i] == 0xCD) return left >= 2 && code[i + 1] == 0x80;
    static constexpr std::array<std::uint8_t, 7> kCallGs10{0x65, 0xFF, 0x15, 0x10, 0x00, 0x00, 0x00};
    if (code[i] != 0x65 || left < kCallGs10.size()) return false;
    for (std::size_t k = 1; k < kCallGs10.size(); ++k)
        if (code[i + k] != kCallGs10[k]) return false;
    return true;
}

void check(std::span<const std::uint8_t> code, std::size_t i, bool code32, std::vector<Candidate>& found) {
    if (writer_at(code, i))
        found.push_back({i, CandidateKind::Writer});
    else if (system_call_at(code, i, code32))
        found.push_back({i, CandidateKind::SystemCall});
}

// The positions of a block whose bytes may begin a candidate, marked by
// comparing the block with itself one, two and three bytes on, as vectors:
//   0F before AE, C7 or 05 (code has many 0F bytes: the two-byte opcodes);
//   D9 or DD (which differ in one bit) before a ModRM that names memory
//   with reg 4 or 6, or D9 before one with reg 5; DB before E3;
//   C5 with AE two bytes on, C4 with AE three on;
//   in i386 code, CD before 80 and 65 before FF.
// Few positions are left for check() to judge: a position marked costs a
// branch the processor cannot foresee.
#if defined(__SSE2__)
template <bool kCode32>
std::size_t scan_sse2(std::span<const std::uint8_t> code, std::size_t i, std::vector<Candidate>& found) {
    const auto at = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(code.data() + k)); };
    const auto is = [](__m128i v, int b) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(b))); };
    const auto bits = [](__m128i v, int mask) { return _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(mask))); };
    for (; i + 19 <= code.size(); i += 16) {
        const __m128i here = at(i);
        const __m128i next = at(i + 1);
        const __m128i two_byte =
            _mm_and_si128(is(here, 0x0F), _mm_or_si128(_mm_or_si128(is(next, 0xAE), is(next, 0xC7)), is(next, 0x05)));
        const __m128i reg = bits(next, 0x38);
        const __m128i memory_reg =
            _mm_andnot_si128(is(bits(next, 0xC0), 0xC0),
                             _mm_or_si128(is(bits(reg, 0xEF), 0x20), _mm_and_si128(is(here, 0xD9), is(reg, 0x28))));
        const __m128i x87 = _mm_or_si128(_mm_and_si128(is(bits(here, 0xFB), 0xD9), memory_reg),
                                         _mm_and_si128(is(here, 0xDB), is(next, 0xE3)));
        const __m128i vex = _mm_or_si128(_mm_and_si128(is(here, 0xC5), is(at(i + 2), 0xAE)),
                                         _mm_and_si128(is(here, 0xC4), is(at(i + 3), 0xAE)));
        __m128i any = _mm_or_si128(_mm_or_si128(two_byte, x87), vex);
        if constexpr (kCode32)
            any = _mm_or_si128(any, _mm_or_si128(_mm_and_si128(is(here, 0xCD), is(next, 0x80)),
                                                 _mm_and_si128(is(here, 0x65), is(next, 0xFF))));
        for (auto marked = static_cast<unsigned>(_mm_movemask_epi8(any)); marked != 0; marked &= marked - 1)
            check(code, i + static_cast<unsigned>(std::countr_zero(marked)), kCode32, found);
    }
    return i;
}
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same thirty-two positions at a time, on a core with AVX2 (asked at
// run time: the build assumes no more than SSE2). Its helpers are built for
// AVX2 as the scan is (a lambda would not be).
__attribute__((target("avx2"), always_inline)) inline __m256i is256(__m256i v, int b) {
    return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(b)));
}
__attribute__((target("avx2"), always_inline)) inline __m256i bits256(__m256i v, int mask) {
    return _mm256_and_si256(v, _mm256_set1_epi8(static_cast<char>(mask)));
}

template <bool kCode32> __attribute__((target("avx2"))) std::size_t scan_avx2(std::span<const std::uint8_t> code,
                                                                              std::size_t i,
                                                                              std::vector<Candidate>& found) {
    const auto at = [&](std::size_t k) { return code.data() + k; };
    for (; i + 35 <= code.size(); i += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at(i)));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at(i + 1)));
        const __m256i two_byte =
            _mm256_and_si256(is256(here, 0x0F),
                             _mm256_or_si256(_mm256_or_si256(is256(next, 0xAE), is256(next, 0xC7)), is256(next, 0x05)));
        const __m256i reg = bits256(next, 0x38);
        const __m256i memory_reg = _mm256_andnot_si256(
            is256(bits256(next, 0xC0), 0xC0),
            _mm256_or_si256(is256(bits256(reg, 0xEF), 0x20), _mm256_and_si256(is256(here, 0xD9), is256(reg, 0x28))));
        const __m256i x87 = _mm256_or_si256(_mm256_and_si256(is256(bits256(here, 0xFB), 0xD9), memory_reg),
                                            _mm256_and_si256(is256(here, 0xDB), is256(next, 0xE3)));
        const __m256i vex = _mm256_or_si256(
            _mm256_and_si256(is256(here, 0xC5),
                             is256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at(i + 2))), 0xAE)),
            _mm256_and_si256(is256(here, 0xC4),
                             is256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at(i + 3))), 0xAE)));
        __m256i any = _mm256_or_si256(_mm256_or_si256(two_byte, x87), vex);
        if constexpr (kCode32)
            any = _mm256_or_si256(any, _mm256_or_si256(_mm256_and_si256(is256(here, 0xCD), is256(next, 0x80)),
                                                       _mm256_and_si256(is256(here, 0x65), is256(next, 0xFF))));
        for (auto marked = static_cast<unsigned>(_mm256_movemask_epi8(any)); marked != 0; marked &= marked - 1)
            check(code, i + static_cast<unsigned>(std::countr_zero(marked)), kCode32, found);
    }
    return i;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") != 0;
    return yes;
}
#endif

// The vector scans, then the positions they leave one by one.
template <bool kCode32> std::vector<Candidate> scan(std::span<const std::uint8_t> code) {
    std::vector<Candidate> found;
    std::size_t i = 0;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (has_avx2()) i = scan_avx2<kCode32>(code, i, found);
#endif
#if defined(__SSE2__)
    i = scan_sse2<kCode32>(code, i, found);
#endif
    for (; i < code.size(); ++i)
        if (kFirstBytes[code[i]]) check(code, i, kCode32, found);
    return found;
}

}  // namespace

std::vector<Candidate> find_candidates(std::span<const std::uint8_t> code, bool code32) {
    return code32 ? scan<true>(code) : scan<false>(code);
}

}  // namespace watch
