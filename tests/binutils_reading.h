// What binutils' objdump and readelf say of an object: the expectations of
// the code map's and the scan's tests, read by other tools than the ones
// under test.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace binutils {

struct Instruction {
    std::uint64_t address = 0;
    std::string function;  // the symbol objdump heads it with, demangled, without a version (@@Base)
    std::uint64_t function_address = 0;
    std::string mnemonic;
    std::string operands;
};

inline std::string without_version(std::string name) {
    if (const std::size_t at = name.find('@'); at != std::string::npos) name.erase(at);
    return name;
}

// objdump -d -C: every instruction of the executable sections.
inline std::vector<Instruction> disassemble(const std::string& file) {
    const harness::Result r = harness::run({"/usr/bin/objdump", "-d", "-C", "-w", "--no-show-raw-insn", file});
    std::vector<Instruction> out;
    const std::regex header("^([0-9a-f]+) <(.+)>:$");
    const std::regex line("^ *([0-9a-f]+):\t([^ ]+) *(.*)$");
    std::istringstream in(r.out);
    std::string function;
    std::uint64_t function_address = 0;
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, header)) {
            function = without_version(m[2]);
            function_address = std::stoull(m[1], nullptr, 16);
        } else if (std::regex_match(text, m, line)) {
            out.push_back({std::stoull(m[1], nullptr, 16), function, function_address, m[2], m[3]});
        }
    }
    return out;
}

inline std::vector<Instruction> with_mnemonic(const std::vector<Instruction>& code, const std::string& mnemonic) {
    std::vector<Instruction> found;
    for (const Instruction& i : code)
        if (i.mnemonic == mnemonic) found.push_back(i);
    return found;
}

// readelf -d: the dynamic section's values by tag name (INIT, INIT_ARRAY...).
inline std::map<std::string, std::uint64_t> dynamic(const std::string& file) {
    const harness::Result r = harness::run({"/usr/bin/readelf", "-dW", file});
    std::map<std::string, std::uint64_t> tags;
    const std::regex entry("^ *0x[0-9a-f]+ \\(([A-Z_0-9]+)\\) +(0x[0-9a-f]+|[0-9]+)");
    std::istringstream in(r.out);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, entry)) tags[m[1]] = std::stoull(m[2], nullptr, 0);
    }
    return tags;
}

// readelf -S: the sections by name, with address, size and flags.
struct Section {
    std::string name;
    std::string type;
    std::uint64_t address = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string flags;
};

inline std::vector<Section> sections(const std::string& file) {
    const harness::Result r = harness::run({"/usr/bin/readelf", "-SW", file});
    std::vector<Section> out;
    const std::regex entry(R"(^ *\[ *[0-9]+\] (\S+) +(\S+) +([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+) [0-9a-f]+ *([A-Z]*) )");
    std::istringstream in(r.out);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, entry))
            out.push_back({m[1], m[2], std::stoull(m[3], nullptr, 16), std::stoull(m[4], nullptr, 16),
                           std::stoull(m[5], nullptr, 16), m[6]});
    }
    return out;
}

// The bytes of the executable sections.
inline std::uint64_t code_bytes(const std::string& file) {
    std::uint64_t n = 0;
    for (const Section& s : sections(file))
        if (s.type == "PROGBITS" && s.flags.find('X') != std::string::npos) n += s.size;
    return n;
}

// readelf -r: what the dynamic relocations write where: the addend of a
// relative one (RELA) by its offset, or nothing (REL: the word in place).
inline std::map<std::uint64_t, std::optional<std::uint64_t>> relative_relocations(const std::string& file) {
    const harness::Result r = harness::run({"/usr/bin/readelf", "-rW", file});
    std::map<std::uint64_t, std::optional<std::uint64_t>> out;
    const std::regex entry("^([0-9a-f]+) +[0-9a-f]+ +R_(X86_64|386)_RELATIVE *([0-9a-f]*)$");
    std::istringstream in(r.out);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, entry)) continue;
        const std::string addend = m[3];
        out[std::stoull(m[1], nullptr, 16)] =
            addend.empty() ? std::nullopt : std::optional<std::uint64_t>(std::stoull(addend, nullptr, 16));
    }
    return out;
}

// objdump -s: a section's words of `word` bytes, little-endian, by address.
inline std::map<std::uint64_t, std::uint64_t> section_words(const std::string& file, const std::string& section,
                                                            unsigned word) {
    const harness::Result r = harness::run({"/usr/bin/objdump", "-s", "-j", section, file});
    std::vector<std::uint8_t> bytes;
    std::uint64_t start = 0;
    bool first = true;
    const std::regex row("^ ([0-9a-f]+) ((?:[0-9a-f]{2,8} ?){1,4}) ");
    std::istringstream in(r.out);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, row)) continue;
        if (first) start = std::stoull(m[1], nullptr, 16);
        first = false;
        std::istringstream groups(m[2]);
        for (std::string g; groups >> g;)
            for (std::size_t i = 0; i + 1 < g.size(); i += 2)
                bytes.push_back(static_cast<std::uint8_t>(std::stoul(g.substr(i, 2), nullptr, 16)));
    }
    std::map<std::uint64_t, std::uint64_t> words;
    for (std::size_t at = 0; at + word <= bytes.size(); at += word) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < word; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
        words[start + at] = v;
    }
    return words;
}

// The init functions as the loader runs them, from readelf and objdump:
// DT_PREINIT_ARRAY, DT_INIT, DT_INIT_ARRAY, each array word as its relative
// relocation's addend where it has one, else as it is in the file.
inline std::vector<std::uint64_t> init_functions(const std::string& file, unsigned word, bool program) {
    std::map<std::string, std::uint64_t> d = dynamic(file);
    const std::map<std::uint64_t, std::optional<std::uint64_t>> relocated = relative_relocations(file);
    std::vector<std::uint64_t> out;
    const auto array = [&](const char* section, const char* size_tag) {
        if (!d.contains(size_tag)) return;
        for (const auto& [address, value] : section_words(file, section, word)) {
            const auto r = relocated.find(address);
            out.push_back(r != relocated.end() && r->second ? *r->second : value);
        }
    };
    if (program) array(".preinit_array", "PREINIT_ARRAYSZ");
    if (d.contains("INIT")) out.push_back(d["INIT"]);
    array(".init_array", "INIT_ARRAYSZ");
    return out;
}

// readelf --debug-dump=frames-interp: each call frame entry (FDE) with the
// CFA column of its rows, as text ("rsp+8", "exp"); an entry that changes
// nothing has no rows of its own and takes its CIE's first.
struct FrameEntry {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::vector<std::pair<std::uint64_t, std::string>> rows;  // location, CFA
};

inline std::vector<FrameEntry> frame_entries(const std::string& file) {
    const harness::Result r = harness::run({"/usr/bin/readelf", "--debug-dump=frames-interp", file});
    const std::regex cie("^([0-9a-f]+) [0-9a-f]+ [0-9a-f]+ CIE.*$");
    const std::regex fde("^[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ FDE cie=([0-9a-f]+) pc=([0-9a-f]+)\\.\\.([0-9a-f]+)$");
    const std::regex row("^([0-9a-f]+) +([^ ]+) .*$");
    std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::string>>> cies;
    std::vector<FrameEntry> out;
    // The rows of the record above, from its "LOC CFA ..." heading to the
    // blank line after them.
    std::vector<std::pair<std::uint64_t, std::string>>* record = nullptr;
    std::vector<std::pair<std::uint64_t, std::string>>* rows = nullptr;
    std::optional<std::uint64_t> cie_of_entry;
    const auto close_entry = [&] {
        if (cie_of_entry && out.back().rows.empty() && !cies[*cie_of_entry].empty())
            out.back().rows.push_back({out.back().start, cies[*cie_of_entry].front().second});
        cie_of_entry.reset();
    };
    std::istringstream in(r.out);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, cie)) {
            if (cie_of_entry) close_entry();
            record = &cies[std::stoull(m[1], nullptr, 16)];
        } else if (std::regex_match(text, m, fde)) {
            if (cie_of_entry) close_entry();
            out.push_back({std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16), {}});
            cie_of_entry = std::stoull(m[1], nullptr, 16);
            record = &out.back().rows;
        } else if (text.starts_with("   LOC")) {
            rows = record;
        } else if (text.empty()) {
            rows = nullptr;
        } else if (rows != nullptr && std::regex_match(text, m, row)) {
            rows->push_back({std::stoull(m[1], nullptr, 16), m[2]});
        }
    }
    if (cie_of_entry) close_entry();
    return out;
}

// The CFA column at `address`: the last row at or before it of the entry
// that covers it; nullopt where none does.
inline std::optional<std::string> cfa_at(const std::vector<FrameEntry>& entries, std::uint64_t address) {
    for (const FrameEntry& e : entries) {
        if (address < e.start || address >= e.end) continue;
        std::optional<std::string> cfa;
        for (const auto& [location, text] : e.rows)
            if (location <= address) cfa = text;
        return cfa;
    }
    return std::nullopt;
}

}  // namespace binutils
