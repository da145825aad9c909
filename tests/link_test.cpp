// How the two programs are linked: position-independent, static or not as
// configured, no segment both writable and executable and the read-only data
// outside the executable one; and that limpick's run-time error location
// still names the faulting x87 instruction in the built file: four hex digits
// of segment, the opcode of the faulting instruction at that offset of the
// file's image, and addr2line's answer the line of the format's rounds.
#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "core/x87.h"
#include "tests/harness.h"

namespace {

// The ELF class of the programs: they are built for the same target as this test.
constexpr bool k64 = sizeof(void*) == 8;
using Ehdr = std::conditional_t<k64, Elf64_Ehdr, Elf32_Ehdr>;
using Phdr = std::conditional_t<k64, Elf64_Phdr, Elf32_Phdr>;
using Shdr = std::conditional_t<k64, Elf64_Shdr, Elf32_Shdr>;

struct Section {
    std::string name;
    Shdr header;
};

struct Image {
    Ehdr header{};
    std::vector<Phdr> segments;
    std::vector<Section> sections;
    std::string bytes;
};

// A T from the file's bytes at `at`, which the caller has checked are there.
template <class T> T read_at(const std::string& bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

Image read_image(const std::string& path) {
    Image image;
    image.bytes = harness::read_file(path);
    if (image.bytes.size() < sizeof(Ehdr)) return image;
    image.header = read_at<Ehdr>(image.bytes, 0);
    for (unsigned i = 0; i < image.header.e_phnum; ++i) {
        const std::size_t at = image.header.e_phoff + static_cast<std::size_t>(i) * image.header.e_phentsize;
        if (at + sizeof(Phdr) > image.bytes.size()) break;
        image.segments.push_back(read_at<Phdr>(image.bytes, at));
    }
    std::vector<Shdr> sections;
    for (unsigned i = 0; i < image.header.e_shnum; ++i) {
        const std::size_t at = image.header.e_shoff + static_cast<std::size_t>(i) * image.header.e_shentsize;
        if (at + sizeof(Shdr) > image.bytes.size()) break;
        sections.push_back(read_at<Shdr>(image.bytes, at));
    }
    if (image.header.e_shstrndx >= sections.size()) return image;
    const Shdr& names = sections[image.header.e_shstrndx];
    for (const Shdr& section : sections) {
        const std::size_t at = names.sh_offset + section.sh_name;
        const std::string name = at < image.bytes.size() ? image.bytes.c_str() + at : "";
        image.sections.push_back({name, section});
    }
    return image;
}

bool has_segment(const Image& image, std::uint32_t type) {
    return std::ranges::any_of(image.segments, [type](const Phdr& s) { return s.p_type == type; });
}

// The byte at `address` of the loaded image (addresses as the file gives
// them, relative to the load address for a position-independent one); -1
// outside the file's segments.
int byte_at(const Image& image, std::uint64_t address) {
    for (const Phdr& s : image.segments) {
        if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz) {
            return static_cast<unsigned char>(
                image.bytes.at(static_cast<std::size_t>(s.p_offset + (address - s.p_vaddr))));
        }
    }
    return -1;
}

// The opcode of the x87 instruction at `address`, past a REX prefix.
int opcode_at(const Image& image, std::uint64_t address) {
    const int first = byte_at(image, address);
    const unsigned char code[2] = {static_cast<unsigned char>(first),
                                   static_cast<unsigned char>(byte_at(image, address + 1))};
    return first < 0 ? -1 : core::x87::instruction_at(code).opcode;
}

const std::vector<std::string> kPrograms = {harness::kLimsweep, harness::kLimsweepO0, harness::kLimpick,
                                            harness::kLimpickO0};

TEST(Link, TheProgramsArePositionIndependentAndLinkedAsConfigured) {
    for (const std::string& program : kPrograms) {
        const Image image = read_image(program);
        ASSERT_EQ(image.bytes.compare(0, 4, ELFMAG), 0) << program;
        EXPECT_EQ(image.header.e_type, ET_DYN) << program << ": not position-independent";
        // A static position-independent program has no interpreter: it
        // relocates itself. A dynamically linked one names the loader.
        EXPECT_EQ(has_segment(image, PT_INTERP), !LIMITS_LINKED_STATIC_PIE) << program;
        EXPECT_TRUE(has_segment(image, PT_DYNAMIC)) << program;
    }
}

// The loadable segment that holds `address`; null if none does.
const Phdr* load_segment_of(const Image& image, std::uint64_t address) {
    for (const Phdr& s : image.segments)
        if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_memsz) return &s;
    return nullptr;
}

TEST(Link, NoSegmentIsWritableAndExecutableNorTheReadOnlyDataExecutable) {
    for (const std::string& program : kPrograms) {
        const Image image = read_image(program);
        ASSERT_FALSE(image.segments.empty()) << program;
        for (const Phdr& s : image.segments) {
            if (s.p_type != PT_LOAD) continue;
            EXPECT_FALSE((s.p_flags & PF_W) != 0 && (s.p_flags & PF_X) != 0)
                << program << ": the segment at 0x" << std::hex << s.p_vaddr << " is writable and executable";
        }
        // Every section of the loaded image that is neither code nor
        // writable: .rodata, .eh_frame, the notes and symbol tables.
        bool rodata = false;
        for (const Section& section : image.sections) {
            const auto flags = section.header.sh_flags;
            if ((flags & SHF_ALLOC) == 0 || (flags & (SHF_WRITE | SHF_EXECINSTR)) != 0 || section.header.sh_size == 0)
                continue;
            rodata = rodata || section.name == ".rodata";
            const Phdr* segment = load_segment_of(image, section.header.sh_addr);
            ASSERT_NE(segment, nullptr) << program << ": " << section.name << " is in no loadable segment";
            EXPECT_EQ(segment->p_flags & PF_X, 0U) << program << ": " << section.name << " is executable";
        }
        EXPECT_TRUE(rodata) << program << ": no .rodata section";
    }
}

// Reads limpick's run-time error message after the given answer.
std::string message_after(const std::string& program, const std::string& answer) {
    const harness::TempDir dir;
    const std::string out_file = dir.path("out.txt");
    harness::Pty pty({program}, 80, 25, {harness::Redirect::File, out_file});
    if (!pty.wait_for(" Choose the type of data (Default:Single=1, Double=2, Extended=3):")) return "no question";
    if (!pty.wait_settings_changed()) return "no key mode";
    pty.type(answer + "\r");
    if (!pty.wait_for("Press any key to view the error message and exit...")) return "no prompt";
    pty.type("x");
    const int status = pty.wait_exit();
    if (status != 205) return "status " + std::to_string(status);
    return harness::read_file(out_file);
}

// The line of `text` in the rounds header, counting from 1.
int line_of(const std::string& text) {
    std::ifstream header(std::string(SOURCE_DIR) + "/core/x87_rounds.h");
    std::string line;
    for (int n = 1; std::getline(header, line); ++n)
        if (line.rfind(text, 0) == 0) return n;
    return 0;
}

std::string addr2line(const std::string& program, std::uint64_t address) {
    char hex[32];
    (void)std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
    const harness::Result r = harness::run({ADDR2LINE_PATH, "-e", program, hex});
    return r.status == 0 ? r.out : "addr2line failed: " + r.err;
}

TEST(Link, TheRuntimeErrorLocationIsTheFaultingInstruction) {
    struct Case {
        const char* answer;
        int opcode;  // first byte: D9 fst m32, DD fst m64, D8 fmul m32
        const char* rounds;
    } const cases[] = {
        {"1", 0xD9, "CORE_X87_ROUNDS(float,"},
        {"2", 0xDD, "CORE_X87_ROUNDS(double,"},
        {"3", 0xD8, "CORE_X87_ROUNDS(long double,"},
    };
    const bool have_addr2line = ADDR2LINE_PATH[0] != '\0' && access(ADDR2LINE_PATH, X_OK) == 0;
    const std::regex form("Runtime error 205 at ([0-9A-F]{4}):([0-9A-F]{4})\\.\n");
    for (const std::string program : {harness::kLimpick, harness::kLimpickO0}) {
        const Image image = read_image(program);
        for (const Case& c : cases) {
            const std::string message = message_after(program, c.answer);
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(message, parts, form)) << program << " " << c.answer << ": " << message;
            const std::uint64_t address = std::stoull(parts[1], nullptr, 16) * 16 + std::stoull(parts[2], nullptr, 16);
            EXPECT_EQ(opcode_at(image, address), c.opcode) << program << " " << c.answer << ": " << message;
            if (!have_addr2line) continue;
            // FILE:LINE, and a discriminator where one line has several blocks.
            const std::string expected =
                std::string(SOURCE_DIR) + "/core/x87_rounds.h:" + std::to_string(line_of(c.rounds));
            const std::string found = addr2line(program, address);
            EXPECT_TRUE(found == expected + "\n" || found.rfind(expected + " (discriminator ", 0) == 0)
                << program << " " << c.answer << ": " << found;
        }
    }
}

}  // namespace
