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

}  // namespace binutils
