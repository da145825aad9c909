/*
 * Tries each directory of PATH in order and returns the first candidate that is not a directory
 * and that access() lets this process execute.
 */
#include "watch/executable.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace watch {

std::string find_command(const std::string& name, int& error) {
    error = ENOENT;
    auto check = [&error](const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode) && access(path.c_str(), X_OK) == 0) return true;
        // Later misses leave this in place, so EACCES outlasts ENOENT when nothing usable follows.
        error = EACCES;
        return false;
    };
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return check(name) ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/bin:/usr/bin";
    // An empty last entry counts too: "/bin:" has size 5, and the pass with start 5 tries ".".
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end == start ? "." : dirs.substr(start, end - start);
        std::string candidate = dir;
        candidate += '/';
        candidate += name;
        if (check(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace watch
