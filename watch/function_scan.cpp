#include "watch/function_scan.h"

#include <algorithm>
#include <array>
#include <optional>

#include "watch/instruction_chain.h"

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
// How far before a candidate the chains of a window are entered
// (instruction_chain.h): from 48 bytes before, the chains of all but about
// one window in a hundred have met by the candidate in this machine's
// libraries, and from 256 before, all but one in a few thousand; the rest
// are reached by decoding from the last place known.
constexpr std::array<std::uint64_t, 2> kLookBacks{48, 256};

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

// The candidates' instructions among a task's candidates, by the brief
// decoding.
struct BriefPass {
    std::vector<std::uint64_t> hits;   // where the instructions that hold them begin
    std::vector<std::uint64_t> marks;  // instruction starts passed, about kMarkEvery apart (where not skipped)
    bool has_writer = false;
    bool loads_mxcsr = false;
    bool skipped = false;    // some candidate was reached from a window before it
    bool abandoned = false;  // a hit after a skip, where the marks are needed: the pass stopped there

    void add_hit(std::uint64_t at, const ZydisDecodedInstruction& info) {
        hits.push_back(at);
        has_writer = has_writer || writer_kind(info.mnemonic).has_value();
        loads_mxcsr =
            loads_mxcsr || info.mnemonic == ZYDIS_MNEMONIC_LDMXCSR || info.mnemonic == ZYDIS_MNEMONIC_VLDMXCSR;
    }
};

// With `skip_ahead`, far candidates are reached from a window before them;
// where the marks are needed (`marks_needed`), only until the first hit.
BriefPass brief_pass(const InstructionChain& chain, const FunctionTask& task, bool code32, bool skip_ahead,
                     bool marks_needed, std::uint64_t& decoded) {
    BriefPass pass;
    pass.marks.push_back(task.start);
    std::uint64_t at = task.start;
    ZydisDecodedInstruction info;
    std::size_t tried = task.candidates.size();  // the candidate whose windows were tried last
    for (std::size_t next = 0; next < task.candidates.size();) {
        const FunctionTask::Site& site = task.candidates[next];
        if (at < site.boundary) at = site.boundary;
        if (at > site.address) {
            ++next;  // inside the instruction before, or passed over as not code
            continue;
        }
        if (skip_ahead && tried != next) {
            tried = next;
            for (const std::uint64_t back : kLookBacks) {
                if (site.address - at <= back + 2 * InstructionChain::kLongest) break;
                if (const std::optional<std::uint64_t> met =
                        chain.meeting_place(site.address - back, site.address, decoded)) {
                    at = *met;
                    pass.skipped = true;
                    break;
                }
            }
        }
        const InstructionChain::Step step = chain.step(at, info);
        if (step.ends) break;  // not code: what follows is not either
        ++decoded;
        if (!step.decoded) {
            at = step.next;
            continue;
        }
        decoded += info.length - 1U;
        if (at >= pass.marks.back() + kMarkEvery) pass.marks.push_back(at);
        if (site.address < step.next) {
            if (is_hit(info, code32)) {
                if (marks_needed && pass.skipped) {
                    pass.abandoned = true;
                    return pass;
                }
                pass.add_hit(at, info);
            }
            while (next < task.candidates.size() && task.candidates[next].address < step.next) ++next;
        }
        at = step.next;
    }
    return pass;
}

// The same from the chain followed already: each candidate's place is read
// from the trace instead of stepped to.
BriefPass traced_pass(const InstructionChain& chain, const ChainTrace& trace, const FunctionTask& task, bool code32) {
    BriefPass pass;
    pass.marks.push_back(task.start);
    std::uint64_t at = task.start;
    ZydisDecodedInstruction info;
    for (std::size_t next = 0; next < task.candidates.size();) {
        const FunctionTask::Site& site = task.candidates[next];
        if (at > site.address) {
            ++next;
            continue;
        }
        at = trace.place_at(site.address);
        const InstructionChain::Step step = chain.step(at, info);
        if (step.ends) break;
        if (step.decoded && is_hit(info, code32)) pass.add_hit(at, info);
        while (next < task.candidates.size() && task.candidates[next].address < step.next) ++next;
        at = step.next;
    }
    // The instruction starts about kMarkEvery apart that a pass stepping
    // through every place up to here would have noted.
    for (std::optional<std::uint64_t> mark; (mark = trace.instruction_from(pass.marks.back() + kMarkEvery, at));)
        pass.marks.push_back(*mark);
    return pass;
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
                               const FunctionTask& task, bool code32, const ConstantReader& constants,
                               const ChainTrace* trace) {
    FunctionFindings found;
    if (task.candidates.empty() || task.start < base || task.end > base + code.size()) return found;

    // The brief decoding, from an instruction boundary before each
    // candidate up to the instruction that holds it; from a window just
    // before a candidate far from the last place known
    // (instruction_chain.h). In a range larger than a function, the windows
    // of the whole decoding start at the marks of a decoding that went all
    // the way: where it has a hit, the brief decoding is done again so.
    const InstructionChain chain(decoder, code, base, task.end, task.known_code_end);
    const bool whole = task.end - task.start <= kWholeFunction;
    BriefPass brief;
    if (trace != nullptr) {
        brief = traced_pass(chain, *trace, task, code32);
        found.decoded_bytes += trace->decoded_bytes();
    } else {
        brief = brief_pass(chain, task, code32, true, !whole, found.decoded_bytes);
        if (brief.abandoned) brief = brief_pass(chain, task, code32, false, true, found.decoded_bytes);
    }
    const std::vector<std::uint64_t>& hits = brief.hits;
    const std::vector<std::uint64_t>& marks = brief.marks;
    const bool has_writer = brief.has_writer;
    const bool loads_mxcsr = brief.loads_mxcsr;
    if (hits.empty()) return found;

    // Whole, from the function's start, for what came before a writer (the
    // save it loads back, the value it loads) and after it, to its end where
    // it has a writer; up to the last system call where it has none. The
    // whole decoding meets the instructions the brief one did: both follow
    // the instructions from where one is known to begin. In a range larger
    // than a function, each group of hits near one another is read in its
    // window.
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
