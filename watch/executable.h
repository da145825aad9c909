// Where the search of PATH finds COMMAND, as execvp would.
#pragma once

#include <string>

namespace watch {

// The file execvp would run for `name`, or "" when there is none (then
// `error` is why: ENOENT, or EACCES for one found but not executable).
std::string find_command(const std::string& name, int& error);

}  // namespace watch
