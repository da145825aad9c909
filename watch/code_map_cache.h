// The code maps kept between runs, one file a map, under the user's cache
// folder ($XDG_CACHE_HOME/limwatch/code-maps, else
// $HOME/.cache/limwatch/code-maps).
//
// An entry is found by its key: an object with a build-id by the build-id,
// its size and its modification time; one without by its device, inode,
// size, modification and change times (the change time cannot be set back,
// so a file rewritten in place is not taken for the one before). The key is
// written in the entry too and compared when it is read, with a checksum
// over the whole entry: an entry that is truncated, of another format, of
// another file or garbage is not used, and the map is made again.
//
// An entry is written to a temporary file in the same folder and renamed
// into place, so that runs at the same time never see half of one; a folder
// that cannot be made or written costs the time of decoding again, nothing
// else.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "watch/code_map.h"
#include "watch/elf_file.h"

namespace watch::cache {

struct Key {
    std::string build_id;
    FileIdentity identity;
};

// The folder, from the environment; empty where neither variable gives an
// absolute path.
std::string folder();

std::string entry_name(const Key& key);
std::string encode(const Key& key, const CodeMap& map);
// Null where the bytes are not a whole entry of this format for this key.
std::shared_ptr<const CodeMap> decode(const Key& key, std::string_view bytes);

std::shared_ptr<const CodeMap> load(const std::string& folder, const Key& key);
void store(const std::string& folder, const Key& key, const CodeMap& map);

}  // namespace watch::cache
