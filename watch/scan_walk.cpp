#include "watch/scan_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "watch/work_pool.h"

namespace watch {
namespace {

// At most this many folders are open and waiting for a thread to read
// them; past it a folder is read by the thread that found it, so that a
// tree of thousands of folders does not run out of descriptors.
constexpr int kWaitingFolders = 64;
// The entries of a folder one task looks at.
constexpr std::size_t kEntriesATask = 256;

// A folder as read: its entries by name, each with what fstatat said of it,
// and the folders in it read too. The folders are read side by side, each
// by one thread; then the tree is gone through in order, by one.
struct Folder {
    struct Entry {
        std::string name;
        struct stat st {};
        int error = 0;                   // of fstatat, or of opening the folder it is
        std::unique_ptr<Folder> folder;  // where it is a folder opened
    };
    std::string path;
    int open_error = 0;  // fdopendir's: nothing was read
    int list_error = 0;  // readdir's: the entries are those read before it
    std::vector<Entry> entries;

    // The path an entry's name follows.
    std::string prefix() const { return path.ends_with('/') ? path : path + "/"; }
};

class Reader {
public:
    explicit Reader(WorkPool& pool) : pool_(pool) {}

    // Reads the open folder `fd` into `f`; closes it.
    void read(Folder& f, int fd) {
        DIR* dir = fdopendir(fd);
        if (dir == nullptr) {
            f.open_error = errno;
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
        f.list_error = errno;
        std::sort(names.begin(), names.end());
        f.entries.resize(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) f.entries[i].name = std::move(names[i]);
        // A folder of thousands of entries has them looked at in parts side
        // by side; the folder is closed when the last part is done.
        const std::shared_ptr<DIR> stream(dir, closedir);
        for (std::size_t from = 0; from < f.entries.size(); from += kEntriesATask) {
            const std::size_t to = std::min(f.entries.size(), from + kEntriesATask);
            if (to == f.entries.size())
                look_at(f, *stream, from, to);
            else
                pool_.add([this, &f, stream, from, to] { look_at(f, *stream, from, to); });
        }
    }

private:
    // What entries [from, to) of the folder `f` open as `dir` are; the
    // folders among them read.
    void look_at(Folder& f, DIR& dir, std::size_t from, std::size_t to) {
        const std::string prefix = f.prefix();
        for (std::size_t i = from; i < to; ++i) {
            Folder::Entry& e = f.entries[i];
            if (fstatat(dirfd(&dir), e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
                e.error = errno;
                continue;
            }
            if (!S_ISDIR(e.st.st_mode)) continue;
            const int sub = openat(dirfd(&dir), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                e.error = errno;
                continue;
            }
            e.folder = std::make_unique<Folder>();
            e.folder->path = prefix + e.name;
            Folder* child = e.folder.get();
            if (++waiting_ <= kWaitingFolders) {
                pool_.add([this, child, sub] {
                    --waiting_;
                    read(*child, sub);
                });
            } else {
                --waiting_;
                read(*child, sub);
            }
        }
    }

    WorkPool& pool_;
    std::atomic<int> waiting_{0};
};

class Walker {
public:
    explicit Walker(WalkResult& out) : out_(out) {}

    void named(const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return fail(path, errno);  // a link named is followed
        if (S_ISDIR(st.st_mode)) {
            const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return fail(path, errno);
            Folder top;
            top.path = path;
            WorkPool pool;
            Reader reader(pool);
            pool.add([&] { reader.read(top, fd); });
            pool.run(WorkPool::cores());
            folder(top);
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

    // The entries of a folder read, by name.
    void folder(const Folder& f) {
        if (f.open_error != 0) return fail(f.path, f.open_error);
        if (f.list_error != 0) fail(f.path, f.list_error);
        const std::string prefix = f.prefix();
        for (const Folder::Entry& e : f.entries) {
            if (e.error != 0)
                fail(prefix + e.name, e.error);
            else if (e.folder)
                folder(*e.folder);
            else if (S_ISREG(e.st.st_mode))
                file(prefix + e.name, e.st);
        }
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
