// What limwatch finds out about COMMAND's file before it runs it: where the
// search of PATH finds it, and whether the loader will preload into it.
#pragma once

#include <string>

namespace watch {

// The file execvp would run for `name`, or "" when there is none (then
// `error` is why: ENOENT, or EACCES for one found but not executable).
std::string find_command(const std::string& name, int& error);

struct Executable {
    bool elf = false;
    std::string elf_class;           // "x86_64", "i386", or "" for another or none
    bool static_program = false;     // ELF without an interpreter (PT_INTERP)
    bool set_id = false;             // set-user-ID or set-group-ID
    std::string script_interpreter;  // the file after "#!", for a script
};

Executable inspect(const std::string& path);

// Why the loader did not preload limwatch's library into the program, from
// what inspect() found; `have_class` tells whether this build has the
// library for the program's class.
std::string not_watched_reason(const Executable& e, bool have_class);

}  // namespace watch
