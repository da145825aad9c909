#include "watch/function_scan.h"

#include <algorithm>
#include <array>

namespace watch {
namespace {

// A function's code is decoded whole for its writers where it is no larger
// than this; a larger range is code whose functions are not known (no call
// frame information, no symbols: a stripped Go program's text is one), and
// what is read of it is a window of kWindow bytes either side of its
// writers, from an instruction start the brief decoding passed.
constexpr std::uint64_t kWholeFunction = std::uint64_t{32} << 10;
constexpr std::uint64_t kWindow = std::uint64_t{8} << 10;
// How often the brief decoding notes where an instruction begins.
constexpr std::uint64_t kMarkEvery = 1024;

bool is_hit(const ZydisDecodedInstruction& info, bool code32) {
    if (writer_kind(info.mnemonic)) return true;
    // The brief decoding has no operands: an int or a call of 32-bit code
    // over a candidate is kept for the whole decoding to judge.
    if (code32) return info.mnemonic == ZYDIS_MNEMONIC_INT || info.mnemonic == ZYDIS_MNEMONIC_CALL;
    return info.mnemonic == ZYDIS_MNEMONIC_SYSCALL;
}

// The writers and system calls among `hits`, from the code decoded whole
// from `from` to `stop`.
void analyse_hits(const X86Decoder& decoder, std::span<const std::uint8_t> code, std::uint64_t base,
                  const FunctionTask& task, std::span<const std::uint64_t> hits, std::uint64_t from, std::uint64_t stop,
                  bool check_fast_math, bool code32, const ConstantReader& constants, FunctionFindings& found) {
    // Each thread's run kept from one function to the next.
    thread_local std::vector<Instruction> run;
    decode_run_into(decoder, code, base, from, stop, task.known_code_end, run);
    found.decoded_bytes += (run.empty() ? from : run.back().end()) - from;
    const bool fast_math = check_fast_math && is_fast_math_start(decoder, run, constants);
    for (std::size_t i = 0, h = 0; i < run.size() && h < hits.size(); ++i) {
        if (run[i].address != hits[h]) continue;
        ++h;
        const Instruction& x = run[i];
        if (const std::optional<WriterKind> kind = writer_kind(x.info.mnemonic)) {
            const WriterFacts facts = analyse_writer(decoder, run, i, constants);
            Writer w;
            w.address = x.address;
            w.length = x.info.length;
            w.kind = *kind;
            w.function = task.start;
            w.restores_own_save = facts.restores_own_save;
            w.loads_save_from = facts.loads_save_from;
            w.effect = facts.effect;
            w.fast_math_start = fast_math;
            found.writers.push_back(w);
        } else if (is_system_call(decoder, x)) {
            const std::optional<int> number = system_call_number(decoder, run, i, constants);
            if (number && is_watched_system_call(*number, code32))
                found.syscalls.push_back({x.address, x.info.length, *number});
        }
    }
}

}  // namespace

bool is_watched_system_call(int number, bool code32) {
    // <asm/unistd_64.h> and <asm/unistd_32.h>.
    static constexpr std::array kX86_64{
        59 /*execve*/, 322 /*execveat*/, 101 /*ptrace*/, 56 /*clone*/, 435 /*clone3*/, 57 /*fork*/, 58 /*vfork*/};
    static constexpr std::array kI386{
        11 /*execve*/, 358 /*execveat*/, 26 /*ptrace*/, 120 /*clone*/, 435 /*clone3*/, 2 /*fork*/, 190 /*vfork*/};
    return code32 ? std::find(kI386.begin(), kI386.end(), number) != kI386.end()
                  : std::find(kX86_64.begin(), kX86_64.end(), number) != kX86_64.end();
}

FunctionFindings scan_function(const X86Decoder& decoder, std::span<const std::uint8_t> code, std::uint64_t base,
                               const FunctionTask& task, bool code32, const ConstantReader& constants) {
    FunctionFindings found;
    if (task.candidates.empty() || task.start < base || task.end > base + code.size()) return found;

    // The brief decoding, from an instruction boundary before each
    // candidate up to the instruction that holds it.
    std::vector<std::uint64_t> hits;
    bool loads_mxcsr = false;
    bool has_writer = false;
    std::vector<std::uint64_t> marks{task.start};  // instruction starts, ascending
    std::uint64_t at = task.start;
    for (std::size_t next = 0; next < task.candidates.size();) {
        const FunctionTask::Site& site = task.candidates[next];
        if (at < site.boundary) at = site.boundary;
        if (at > site.address) {
            ++next;  // inside the instruction before, or passed over as not code
            continue;
        }
        ZydisDecodedInstruction info;
        // The task lies in `code` (checked above), which is in memory.
        const auto from = static_cast<std::size_t>(at - base);
        if (at >= task.end ||
            !decoder.decode_brief(code.subspan(from, static_cast<std::size_t>(task.end - at)), info)) {
            if (at >= task.known_code_end || at >= task.end) break;  // not code: what follows is not either
            ++at;
            ++found.decoded_bytes;
            continue;
        }
        const std::uint64_t end = at + info.length;
        if (at >= marks.back() + kMarkEvery) marks.push_back(at);
        if (site.address < end) {
            if (is_hit(info, code32)) {
                hits.push_back(at);
                has_writer = has_writer || writer_kind(info.mnemonic).has_value();
                loads_mxcsr =
                    loads_mxcsr || info.mnemonic == ZYDIS_MNEMONIC_LDMXCSR || info.mnemonic == ZYDIS_MNEMONIC_VLDMXCSR;
            }
            while (next < task.candidates.size() && task.candidates[next].address < end) ++next;
        }
        found.decoded_bytes += info.length;
        at = end;
    }
    if (hits.empty()) return found;

    // Whole, from the function's start, for what came before a writer (the
    // save it loads back, the value it loads) and after it, to its end where
    // it has a writer; up to the last system call where it has none. The
    // whole decoding meets the instructions the brief one did: both follow
    // the instructions from where one is known to begin. In a range larger
    // than a function, each group of hits near one another is read in its
    // window.
    const bool whole = task.end - task.start <= kWholeFunction;
    for (std::size_t first = 0; first < hits.size();) {
        std::size_t last = first;
        if (!whole)
            while (last + 1 < hits.size() && hits[last + 1] - hits[last] <= 2 * kWindow) ++last;
        else
            last = hits.size() - 1;
        std::uint64_t from = task.start;
        std::uint64_t stop = has_writer ? task.end : hits[last] + 1;
        if (!whole) {
            const std::uint64_t wanted = hits[first] > task.start + kWindow ? hits[first] - kWindow : task.start;
            from = *std::prev(std::upper_bound(marks.begin(), marks.end(), wanted));
            stop = std::min(task.end, hits[last] + kWindow);
        }
        analyse_hits(decoder, code, base, task, {hits.data() + first, last + 1 - first}, from, stop,
                     loads_mxcsr && whole, code32, constants, found);
        first = last + 1;
    }
    return found;
}

}  // namespace watch
