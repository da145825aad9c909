// The cache folder (code_map_cache.h) as one run of map_code meets it: the
// names of its entries are read once, at the start, so that a file with no
// entry there is not looked for. Looking a name up that the folder does not
// hold takes the folder's lock, as making a file there does; the threads of
// a first scan, each looking up an entry for every object and storing one,
// spent most of their waits on that lock.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "watch/code_map.h"
#include "watch/code_map_cache.h"

namespace watch {

class CacheEntries {
public:
    // folder empty: no cache. list_names false: each entry looked for by
    // its name, the folder not listed.
    CacheEntries(std::string folder, bool list_names);

    bool enabled() const { return !folder_.empty(); }
    // The map the cache holds for this very file; null where the folder
    // held no entry of its name when the run began (one stored since, by
    // another run, is made again), or holds no good one.
    std::shared_ptr<const CodeMap> load(const cache::Key& key) const;
    void store(const cache::Key& key, const CodeMap& map) const;

private:
    std::string folder_;
    bool listed_ = false;  // the names were read: a name not among them is not there
    std::unordered_set<std::string> names_;
};

}  // namespace watch
