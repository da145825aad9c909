// The code map of object files. Each file is opened and its cache entry
// looked for; where there is none, its code is cut into pieces, and each
// piece is a task of one pool of threads: the byte scan of the piece for
// candidates, the functions that hold them, and their decoding. So the
// files are decoded side by side, and a large object is spread over the
// threads too. A long range where nothing but its start is known to begin
// an instruction has its chain followed in segments, each a task as well
// (chain_trace.h). What the tasks of a file share (the file's mapping, its
// function bounds) is only read once they run.
#include "watch/code_map.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <numeric>

#include "watch/cache_entries.h"
#include "watch/candidate_scan.h"
#include "watch/chain_trace.h"
#include "watch/code_map_cache.h"
#include "watch/elf_file.h"
#include "watch/frame_rules.h"
#include "watch/function_bounds.h"
#include "watch/function_scan.h"
#include "watch/init_functions.h"
#include "watch/work_pool.h"

namespace watch {
namespace {

// The most code a piece holds: enough pieces for the threads in a large
// object, few enough that a small one is one piece.
constexpr std::uint64_t kPieceBytes = std::uint64_t{2} << 20;
// At most this many files are looked up in the cache by the caller's own
// thread (see map_code).
constexpr std::size_t kLookUpHere = 16;
// The longest candidate pattern (call *%gs:0x10), less one: a piece's scan
// looks this far past its end, so that no pattern across a cut is missed.
constexpr std::size_t kPatternReach = 6;

// The setters of the C library that change the float state, by name.
constexpr std::array<const char*, 6> kSetters{"fedisableexcept", "feenableexcept", "fesetenv",
                                              "fesetmode",       "fesetround",     "feupdateenv"};

std::vector<std::string> setter_imports(const ElfFile& file) {
    std::vector<std::string> found;
    for (const std::string& name : file.imports())
        if (std::find_if(kSetters.begin(), kSetters.end(), [&](const char* setter) { return name == setter; }) !=
            kSetters.end())
            found.push_back(name);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// A part of a code range.
struct Part {
    const CodeRange* code = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The parts one task maps: the small code ranges together (.init, .plt,
// .fini with .text), a large one cut.
struct Piece {
    std::vector<Part> parts;
    std::uint64_t size = 0;
    FunctionFindings found;
};

// A function task whose range has no instruction start known but its own
// and is longer than kTracedFrom: the chain from its start is followed in
// segments, each a task of the pool (chain_trace.h), and then its
// candidates are read from it.
struct LongTask {
    LongTask(const CodeRange& c, FunctionTask t, bool code32)
        : code(c),
          task(std::move(t)),
          decoder(code32),
          chain(decoder, code.bytes, code.address, task.end, task.known_code_end),
          trace(chain, task.start, task.candidates.back().address + 1) {}

    const CodeRange& code;
    FunctionTask task;
    X86Decoder decoder;
    InstructionChain chain;
    ChainTrace trace;
    std::atomic<std::size_t> segments_left{0};
    FunctionFindings found;
};
constexpr std::uint64_t kTracedFrom = 4 * ChainTrace::kSegment;

// One file on its way through the pool.
struct FileJob {
    std::string path;
    std::size_t index = 0;  // in the paths
    MapResult* result = nullptr;
    const MapDone* then = nullptr;
    const CacheEntries* entries = nullptr;  // null: no cache
    WorkPool* pool = nullptr;
    std::unique_ptr<ElfFile> file;
    std::unique_ptr<FunctionBounds> bounds;
    cache::Key key;
    std::shared_ptr<CodeMap> map;
    std::vector<Piece> pieces;
    std::mutex long_tasks_mutex;
    std::deque<LongTask> long_tasks;
    // The tasks of the file still to finish: its pieces, its long tasks, and
    // the one that opened it; the last one finishes the file.
    std::atomic<std::size_t> tasks_left{0};
};

void finish(FileJob& job);

// The file's result made: told to the caller.
void done(const FileJob& job) {
    if (*job.then) (*job.then)(job.index, *job.result);
}

ConstantReader constants_of(const ElfFile& file) {
    return
        [&file](std::uint64_t address, void* into, std::size_t size) { return file.read(address, into, size, true); };
}

void finish_long_task(FileJob& job, LongTask& t) {
    t.trace.join();
    t.found = scan_function(t.decoder, t.code.bytes, t.code.address, t.task, job.file->code32(),
                            constants_of(*job.file), &t.trace);
    if (--job.tasks_left == 0) finish(job);
}

void begin_long_task(FileJob& job, const CodeRange& code, const FunctionTask& task) {
    LongTask* t = nullptr;
    {
        const std::lock_guard<std::mutex> lock(job.long_tasks_mutex);
        t = &job.long_tasks.emplace_back(code, task, job.file->code32());
    }
    ++job.tasks_left;
    t->segments_left = t->trace.segments();
    for (std::size_t i = 0; i < t->trace.segments(); ++i)
        job.pool->add(
            [&job, t, i] {
                t->trace.follow(i);
                if (--t->segments_left == 0) finish_long_task(job, *t);
            },
            true);
}

// The functions that hold the candidates of a part, each decoded from its
// start.
void map_part(FileJob& job, const Part& part, FunctionFindings& found) {
    const ElfFile& file = *job.file;
    const FunctionBounds& bounds = *job.bounds;
    const CodeRange& code = *part.code;
    // A part lies in its code range, which is in memory.
    const auto offset = static_cast<std::size_t>(part.offset);
    const std::size_t scanned =
        std::min(static_cast<std::size_t>(part.size) + kPatternReach, code.bytes.size() - offset);
    std::vector<Candidate> candidates = find_candidates(code.bytes.subspan(offset, scanned), file.code32());
    std::erase_if(candidates, [&](const Candidate& c) { return c.offset >= part.size; });

    const X86Decoder decoder(file.code32());
    const ConstantReader constants = constants_of(file);
    const auto decode = [&](const FunctionTask& task) {
        if (task.candidates.empty()) return;
        const bool one_start = std::all_of(task.candidates.begin(), task.candidates.end(),
                                           [&](const FunctionTask::Site& s) { return s.boundary == task.start; });
        if (one_start && task.candidates.back().address - task.start > kTracedFrom) {
            begin_long_task(job, code, task);
            return;
        }
        FunctionFindings f = scan_function(decoder, code.bytes, code.address, task, file.code32(), constants);
        found.writers.insert(found.writers.end(), f.writers.begin(), f.writers.end());
        found.syscalls.insert(found.syscalls.end(), f.syscalls.begin(), f.syscalls.end());
        found.decoded_bytes += f.decoded_bytes;
    };
    FunctionTask task;
    std::vector<std::uint64_t> boundaries;  // of the task's function
    for (const Candidate& c : candidates) {
        const std::uint64_t address = code.address + part.offset + c.offset;
        if (task.candidates.empty() || address >= task.end) {
            const FunctionRange range = bounds.find(address);
            if (!range.contains(address)) continue;
            if (task.candidates.empty() || range.start != task.start) {
                decode(task);
                task = {range.start, range.end, range.known_code_end, {}};
                boundaries = bounds.boundaries(range);
            } else {
                // Code past the end of the function before, decoded on from
                // its start (function_bounds.h).
                task.end = range.end;
                task.known_code_end = range.known_code_end;
            }
        }
        const auto after = std::upper_bound(boundaries.begin(), boundaries.end(), address);
        task.candidates.push_back({address, after == boundaries.begin() ? task.start : *std::prev(after)});
    }
    decode(task);
}

void map_piece(FileJob& job, Piece& piece) {
    for (const Part& part : piece.parts) map_part(job, part, piece.found);
}

template <class T> void sort_and_unique(std::vector<T>& v) {
    std::sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.address < b.address; });
    v.erase(std::unique(v.begin(), v.end(), [](const T& a, const T& b) { return a.address == b.address; }), v.end());
}

void finish(FileJob& job) {
    CodeMap& m = *job.map;
    const auto add = [&m](const FunctionFindings& found) {
        m.writers.insert(m.writers.end(), found.writers.begin(), found.writers.end());
        m.syscalls.insert(m.syscalls.end(), found.syscalls.begin(), found.syscalls.end());
        m.decoded_bytes += found.decoded_bytes;
    };
    for (const Piece& piece : job.pieces) add(piece.found);
    for (const LongTask& t : job.long_tasks) add(t.found);
    // A function with candidates in two pieces is decoded by both.
    sort_and_unique(m.writers);
    sort_and_unique(m.syscalls);
    add_frame_rules(*job.file, m.writers);
    // A file that changed while it was read is not kept: its map may be of
    // neither version.
    if (job.entries != nullptr && job.file->unchanged()) job.entries->store(job.key, m);
    job.result->map = std::move(job.map);
    job.pieces.clear();
    job.long_tasks.clear();
    job.bounds.reset();
    job.file.reset();
    done(job);
}

// The file opened and its key read; true where that is all there is to
// do: the cache holds its map, or it cannot be read as an object.
bool look_up(FileJob& job) {
    MapProblem problem = MapProblem::None;
    std::string error;
    job.file = ElfFile::open(job.path, problem, error);
    if (!job.file) {
        job.result->problem = problem;
        job.result->error = error;
        return true;
    }
    const ElfFile& file = *job.file;
    job.key = {file.build_id(), file.identity()};
    if (job.entries != nullptr)
        if (std::shared_ptr<const CodeMap> kept = job.entries->load(job.key)) {
            job.result->map = std::move(kept);
            job.file.reset();
            return true;
        }
    return false;
}

// A file the cache does not hold, decoded.
void decode_file(WorkPool& pool, FileJob& job) {
    const ElfFile& file = *job.file;
    std::string error;
    if (!job.file->map_image(error)) {
        job.result->problem = MapProblem::Unreadable;
        job.result->error = error;
        job.file.reset();
        done(job);
        return;
    }
    job.map = std::make_shared<CodeMap>();
    job.map->elf_class = file.elf_class();
    job.map->build_id = job.key.build_id;
    job.map->code_bytes = file.code_bytes();
    job.map->init_functions = init_functions(file);
    job.map->setter_imports = setter_imports(file);
    job.bounds = std::make_unique<FunctionBounds>(file);
    const std::vector<std::uint64_t>& entries = job.bounds->entry_starts();
    for (const CodeRange& code : file.code())
        for (std::uint64_t at = 0; at < code.bytes.size();) {
            // Cut where a function begins, so that few are in two pieces.
            std::uint64_t end = code.bytes.size();
            if (end - at > kPieceBytes) {
                const auto next = std::lower_bound(entries.begin(), entries.end(), code.address + at + kPieceBytes);
                if (next != entries.end() && *next < code.end()) end = *next - code.address;
            }
            const Part part{&code, at, end - at};
            if (job.pieces.empty() || job.pieces.back().size + part.size > kPieceBytes) job.pieces.emplace_back();
            job.pieces.back().parts.push_back(part);
            job.pieces.back().size += part.size;
            at = end;
        }

    job.tasks_left = job.pieces.size() + 1;
    if (job.pieces.size() == 1) {
        // One piece: in this task.
        map_piece(job, job.pieces.front());
        --job.tasks_left;
    } else {
        for (Piece& piece : job.pieces)
            pool.add(
                [&job, &piece] {
                    map_piece(job, piece);
                    if (--job.tasks_left == 0) finish(job);
                },
                true);
    }
    if (--job.tasks_left == 0) finish(job);
}

}  // namespace

std::vector<MapResult> map_code(const std::vector<std::string>& paths, const MapOptions& options,
                                const std::vector<std::uint64_t>& sizes, const MapDone& then) {
    std::vector<MapResult> results(paths.size());
    std::vector<std::unique_ptr<FileJob>> jobs;
    // A tree's many files are looked for among the folder's names, read
    // once; a load's few are each looked for by name, as listing a folder
    // that may hold thousands of entries at every load would cost more.
    const CacheEntries entries(options.use_cache ? cache::folder() : std::string(), paths.size() > kLookUpHere);
    WorkPool pool;
    std::vector<std::size_t> order(paths.size());
    std::iota(order.begin(), order.end(), 0);
    if (sizes.size() == paths.size())
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    for (const std::size_t i : order) {
        auto job = std::make_unique<FileJob>();
        job->path = paths[i];
        job->index = i;
        job->result = &results[i];
        job->then = &then;
        job->entries = entries.enabled() ? &entries : nullptr;
        job->pool = &pool;
        FileJob& j = *job;
        // A load's few files are looked up in the cache in this thread, so
        // that one the cache holds wholly starts no helper thread; a tree's
        // many are opened on every core.
        if (paths.size() > kLookUpHere)
            pool.add([&pool, &j] {
                if (look_up(j))
                    done(j);
                else
                    decode_file(pool, j);
            });
        else if (look_up(j))
            done(j);
        else
            pool.add([&pool, &j] { decode_file(pool, j); });
        jobs.push_back(std::move(job));
    }
    // The cores this process may use, asked once: a tracer maps code at
    // every load, and its affinity is the one it started with.
    static const unsigned cores = WorkPool::cores();
    pool.run(options.threads != 0 ? options.threads : cores);
    return results;
}

std::vector<MapResult> map_code(const std::vector<std::string>& paths) { return map_code(paths, MapOptions{}); }

MapResult map_code(const std::string& path) { return std::move(map_code(std::vector<std::string>{path}).front()); }

}  // namespace watch
