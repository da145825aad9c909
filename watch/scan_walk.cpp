#include "watch/scan_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace watch {
namespace {

class Walker {
public:
    explicit Walker(WalkResult& out) : out_(out) {}

    void named(const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return fail(path, errno);  // a link named is followed
        if (S_ISDIR(st.st_mode)) {
            const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return fail(path, errno);
            folder(fd, path);
        } else if (S_ISREG(st.st_mode)) {
            file(path, st);
        }
    }

private:
    void fail(const std::string& path, int error) { out_.unreadable.push_back(path + ": " + std::strerror(error)); }

    void file(const std::string& path, const struct stat& st) {
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        const auto [it, inserted] = seen_.emplace(key, out_.files.size());
        if (inserted)
            out_.files.push_back({path, static_cast<std::uint64_t>(st.st_size), {}});
        else if (out_.files[it->second].path != path)
            out_.files[it->second].other_names.push_back(path);
    }

    // The entries of the open folder `fd`, by name; closes it.
    void folder(int fd, const std::string& path) {
        DIR* dir = fdopendir(fd);
        if (dir == nullptr) {
            fail(path, errno);
            close(fd);
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        // readdir is safe for a stream of this thread's own; readdir_r is
        // deprecated.
        // cppcheck-suppress readdirCalled
        while (const dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
            errno = 0;
        }
        if (errno != 0) fail(path, errno);
        std::sort(names.begin(), names.end());
        const std::string prefix = path.ends_with('/') ? path : path + "/";
        for (const std::string& name : names) {
            const std::string entry = prefix + name;
            struct stat st {};
            if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(entry, errno);
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                const int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) {
                    fail(entry, errno);
                    continue;
                }
                folder(sub, entry);
            } else if (S_ISREG(st.st_mode)) {
                file(entry, st);
            }
        }
        closedir(dir);
    }

    WalkResult& out_;
    std::map<std::pair<dev_t, ino_t>, std::size_t> seen_;
};

}  // namespace

WalkResult walk(const std::vector<std::string>& paths) {
    WalkResult out;
    Walker w(out);
    for (const std::string& p : paths) w.named(p);
    return out;
}

}  // namespace watch
