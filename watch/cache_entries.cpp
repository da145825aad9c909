#include "watch/cache_entries.h"

#include <dirent.h>

#include <cerrno>

namespace watch {

CacheEntries::CacheEntries(std::string folder, bool list_names) : folder_(std::move(folder)) {
    if (folder_.empty() || !list_names) return;
    DIR* dir = opendir(folder_.c_str());
    if (dir == nullptr) {
        // No folder: no entry either. A folder that cannot be listed has
        // each entry looked for.
        listed_ = errno == ENOENT;
        return;
    }
    errno = 0;
    // readdir is safe for a stream of this thread's own; readdir_r is
    // deprecated.
    // cppcheck-suppress readdirCalled
    while (const dirent* e = readdir(dir)) {
        names_.insert(e->d_name);
        errno = 0;
    }
    listed_ = errno == 0;
    closedir(dir);
}

std::shared_ptr<const CodeMap> CacheEntries::load(const cache::Key& key) const {
    if (folder_.empty() || (listed_ && !names_.contains(cache::entry_name(key)))) return nullptr;
    return cache::load(folder_, key);
}

void CacheEntries::store(const cache::Key& key, const CodeMap& map) const {
    if (!folder_.empty()) cache::store(folder_, key, map);
}

}  // namespace watch
