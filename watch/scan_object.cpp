#include "watch/scan_object.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "watch/elf_file.h"
#include "watch/function_bounds.h"
#include "watch/load_reach.h"
#include "watch/writer_analysis.h"

namespace watch {

std::string address_text(std::uint64_t a) {
    char text[24];
    (void)std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(a));
    return text;
}

namespace {

// Whether `load` puts back the state `w` writes: it writes all of it.
bool covers(WriterKind load, WriterKind w) {
    return (!writes_x87_control(w) || writes_x87_control(load)) && (!writes_mxcsr(w) || writes_mxcsr(load));
}

// A C++ name as its source has it; any other as it is.
std::string demangled(const std::string& name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && plain != nullptr ? plain : name;
    std::free(plain);  // NOLINT(cppcoreguidelines-no-malloc): the demangler allocates it so
    return out;
}

// The name of the function at `start`: of the symbols there, an exported
// global one first, then an exported weak one, then any; the first by name
// among equals.
struct Names {
    explicit Names(const ElfFile& file) {
        for (const Symbol& s : file.dynamic_symbols())
            if (s.exported && s.function) exported.insert(s.address);
        for (const Symbol& s : file.symbols()) {
            if (!s.defined || s.name.empty() || !s.function) continue;
            const int rank = exported.contains(s.address) ? 0 : 1;
            auto [it, inserted] = best.emplace(s.address, std::make_pair(rank, s.name));
            if (!inserted && std::make_pair(rank, s.name) < it->second) it->second = {rank, s.name};
        }
        for (const Symbol& s : file.dynamic_symbols()) {
            if (!s.exported || s.name.empty()) continue;
            auto [it, inserted] = best.emplace(s.address, std::make_pair(0, s.name));
            if (!inserted && std::make_pair(0, s.name) < it->second) it->second = {0, s.name};
        }
    }
    std::string of(std::uint64_t start) const {
        const auto found = best.find(start);
        return found != best.end() ? demangled(found->second.second) : std::string();
    }
    std::set<std::uint64_t> exported;
    std::map<std::uint64_t, std::pair<int, std::string>> best;
};

}  // namespace

Lasting lasting_change(const std::vector<Writer>& writers) {
    Lasting lasting = Lasting::None;
    for (std::size_t i = 0; i < writers.size(); ++i) {
        const Writer& w = writers[i];
        if (w.restores_own_save || w.loads_save_from != 0 || writes_what_was_there(w.kind, w.effect)) continue;
        bool put_back = false;
        for (std::size_t j = i + 1; j < writers.size() && !put_back; ++j)
            put_back = writers[j].loads_save_from != 0 && writers[j].loads_save_from <= w.address &&
                       covers(writers[j].kind, w.kind);
        if (put_back) continue;
        // fxrstor and xrstor load a whole saved state, which the code shows
        // only where it puts back a save of its own.
        const bool shown = w.effect.known && w.kind != WriterKind::Fxrstor && w.kind != WriterKind::Xrstor;
        if (shown) return Lasting::Change;
        lasting = Lasting::Unknown;
    }
    return lasting;
}

ScannedObject examine(const ScanFile& file, const CodeMap& map) {
    ScannedObject o;
    o.path = file.path;
    o.other_names = file.other_names;
    o.elf_class = map.elf_class;
    o.build_id = map.build_id;
    o.code_bytes = map.code_bytes;
    o.setter_imports = map.setter_imports;
    if (map.writers.empty()) return o;

    std::map<std::uint64_t, ScannedFunction> by_start;
    for (const Writer& w : map.writers) {
        ScannedFunction& f = by_start[w.function];
        f.start = w.function;
        f.writers.push_back(w);
    }
    for (auto& [start, f] : by_start) f.lasting = lasting_change(f.writers);

    MapProblem problem = MapProblem::None;
    const std::unique_ptr<ElfFile> elf = ElfFile::open(file.path, problem, o.error);
    if (elf && elf->map_image(o.error)) {
        const Names names(*elf);
        std::set<std::uint64_t> writers;
        for (auto& [start, f] : by_start) {
            f.name = names.of(start);
            f.exported = names.exported.contains(start);
            for (const Writer& w : f.writers) writers.insert(w.address);
        }
        const FunctionBounds bounds(*elf);
        const std::map<std::uint64_t, Reached> reached =
            writers_reached_at_load(*elf, bounds, map.init_functions, writers);
        const auto name_of = [&](std::uint64_t a) {
            const std::string n = names.of(a);
            return n.empty() ? "the function at " + address_text(a) : n;
        };
        for (const auto& [writer, how] : reached) {
            // By the function that holds the writer in the map: the bounds'
            // start, which the reach takes too.
            const auto f = by_start.find(how.function);
            if (f == by_start.end() || f->second.at_load) continue;
            f->second.at_load = true;
            // The init function (by the address the loader calls, which the
            // first caller's bounds hold), the functions between, this one.
            f->second.load_path.push_back(name_of(how.init_function));
            if (how.callers.empty()) continue;
            for (std::size_t i = 1; i < how.callers.size(); ++i) f->second.load_path.push_back(name_of(how.callers[i]));
            f->second.load_path.push_back(name_of(how.function));
        }
    }
    for (auto& [start, f] : by_start) {
        o.changes_at_load = o.changes_at_load || (f.at_load && f.lasting == Lasting::Change);
        o.may_change_at_load = o.may_change_at_load || (f.at_load && f.lasting == Lasting::Unknown);
        for (const Writer& w : f.writers) o.fast_math_at_load = o.fast_math_at_load || (f.at_load && w.fast_math_start);
        o.functions.push_back(std::move(f));
    }
    return o;
}

}  // namespace watch
