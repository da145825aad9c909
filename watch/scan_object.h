// What a scan says of one object: its writers of the float control state,
// grouped by the function that holds them, with the function's name, whether
// it is exported, whether the object's init functions reach it, and whether
// it leaves a change or only saves and puts back; and the C library setters
// it imports. Read from the object's code map, and from its file for the
// names and for what the init functions reach.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "watch/code_map.h"
#include "watch/scan_walk.h"

namespace watch {

// What a function's writers leave when it returns.
enum class Lasting : std::uint8_t {
    None,     // nothing: each write is put back, or writes what was there
    Unknown,  // a change, or none: what a write loads is not in the code (an argument, a variable)
    Change,   // a change the code shows
};

struct ScannedFunction {
    std::uint64_t start = 0;
    std::string name;  // empty where no symbol names it
    bool exported = false;
    std::vector<Writer> writers;  // by address
    Lasting lasting = Lasting::None;
    bool at_load = false;  // reached from an init function
    // From the init function that reaches it to it, by name or address.
    std::vector<std::string> load_path;
};

struct ScannedObject {
    std::string path;
    std::vector<std::string> other_names;
    ElfClass elf_class = ElfClass::Elf64;
    std::string build_id;
    std::uint64_t code_bytes = 0;
    std::vector<ScannedFunction> functions;  // those that hold writers, by address
    std::vector<std::string> setter_imports;
    // A function reached at load leaves a change; or may.
    bool changes_at_load = false;
    bool may_change_at_load = false;
    bool fast_math_at_load = false;
    std::string error;  // why the names and the init functions' reach could not be read
};

ScannedObject examine(const ScanFile& file, const CodeMap& map);

// An address as the scan's report gives it: 0x and lower-case hex digits.
std::string address_text(std::uint64_t a);

// What the writers of one function (by address) leave of the control bits
// when it returns. A writer leaves nothing where it loads what the function
// saved (restores, or a save it loads back), writes the bits as they were,
// or is followed by such a load of a save made before it that covers its
// state; a change where the code shows what it loads; else, maybe one.
Lasting lasting_change(const std::vector<Writer>& writers);

}  // namespace watch
