#include "watch/init_functions.h"

#include <elf.h>

#include <map>
#include <optional>

#include "watch/relocations.h"

namespace watch {
namespace {

struct Array {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    bool holds(std::uint64_t a) const { return a >= address && a - address < size; }
};

void append_array(const ElfFile& file, const std::map<std::uint64_t, std::uint64_t>& relocated, Array a,
                  std::vector<std::uint64_t>& out) {
    const std::uint64_t word = file.code32() ? 4 : 8;
    // 0 and -1 are the old markers of a list's ends, never a function.
    const std::uint64_t minus_one = file.code32() ? 0xFFFFFFFFU : ~std::uint64_t{0};
    for (std::uint64_t at = a.address; at + word <= a.address + a.size; at += word) {
        const auto found = relocated.find(at);
        const std::optional<std::uint64_t> v = found != relocated.end() ? found->second : file.read_word(at);
        if (v && *v != 0 && *v != minus_one) out.push_back(*v);
    }
}

}  // namespace

std::vector<std::uint64_t> init_functions(const ElfFile& file) {
    std::vector<std::uint64_t> out;
    const std::vector<GElf_Dyn> dynamic = file.dynamic();
    if (dynamic.empty()) {
        // A static program: its start-up code runs the preinit array,
        // _init (the .init section) and the init array, as they are.
        for (const GElf_Shdr& s : file.sections(SHT_PREINIT_ARRAY)) append_array(file, {}, {s.sh_addr, s.sh_size}, out);
        if (const std::optional<GElf_Shdr> init = file.section(".init")) out.push_back(init->sh_addr);
        for (const GElf_Shdr& s : file.sections(SHT_INIT_ARRAY)) append_array(file, {}, {s.sh_addr, s.sh_size}, out);
        return out;
    }
    Array preinit;
    Array init_array;
    std::uint64_t init = 0;
    for (const GElf_Dyn& d : dynamic) {
        switch (d.d_tag) {
        case DT_PREINIT_ARRAY: preinit.address = d.d_un.d_ptr; break;
        case DT_PREINIT_ARRAYSZ: preinit.size = d.d_un.d_val; break;
        case DT_INIT: init = d.d_un.d_ptr; break;
        case DT_INIT_ARRAY: init_array.address = d.d_un.d_ptr; break;
        case DT_INIT_ARRAYSZ: init_array.size = d.d_un.d_val; break;
        default: break;
        }
    }
    // The loader runs a preinit array only for the program.
    if (!file.is_program()) preinit = {};
    // What the relocations write into the arrays. DT_RELR's words (and
    // REL's) keep their addend in place, the link-time address already: the
    // word as it is in the file holds for them.
    std::map<std::uint64_t, std::uint64_t> relocated;
    const Relocations relocations(file, dynamic);
    relocations.for_each([&](const Relocation& r) {
        if (!preinit.holds(r.offset) && !init_array.holds(r.offset)) return;
        if (const std::optional<std::uint64_t> v = relocations.value(r)) relocated[r.offset] = *v;
    });
    append_array(file, relocated, preinit, out);
    if (init != 0) out.push_back(init);
    append_array(file, relocated, init_array, out);
    return out;
}

}  // namespace watch
