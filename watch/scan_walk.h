// The files a scan reads: each PATH named, and every file in a folder named,
// walked without following symbolic links out of it (a link found in a
// folder is not followed at all; one named is). A file with several names
// (hard links, or named twice) is read once, under its first name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace watch {

struct ScanFile {
    std::string path;
    std::uint64_t size = 0;                // in bytes, as the walk found it
    std::vector<std::string> other_names;  // its other hard links and names met in the walk
};

struct WalkResult {
    std::vector<ScanFile> files;  // regular files, in the order met: each folder's entries by name
    // "PATH: error" for each path or folder that could not be read.
    std::vector<std::string> unreadable;
};

WalkResult walk(const std::vector<std::string>& paths);

}  // namespace watch
