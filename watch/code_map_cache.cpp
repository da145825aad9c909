/*
 * Turns a code map into a flat byte string and back, and keeps such strings as files in the user's
 * cache folder. encode and decode mirror each other: nothing in the bytes names a field, so both
 * must walk the same fields in the same order and widths. load only fetches bytes and leaves every
 * judgement of them to decode, while store encodes first and then places the result under the name
 * entry_name gives. Failures are silent: load returns null and store simply returns, which amounts
 * to a cache miss.
 */
#include "watch/code_map_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/system_calls.h"

namespace watch::cache {
namespace {

// Changed whenever what a map holds, or how it is found, changes: the maps
// of an older limwatch are then made again rather than trusted.
constexpr std::uint32_t kFormat = 2;
constexpr std::string_view kMagic = "limwatch code map\n";
// No entry comes near this; a larger file is not one.
constexpr std::uint64_t kLargestEntry = std::uint64_t{64} << 20;

std::uint64_t checksum(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a, 64 bits
    for (const char c : bytes) {
        // A plain char may be signed: without the cast a byte of 0xFF would be widened to 64 one
        // bits and flip the whole hash rather than its low byte.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

class ByteWriter {
public:
    void u8(std::uint8_t v) { bytes_ += static_cast<char>(v); }
    // Low byte first whatever the host's order, in sizeof(T) bytes: a 16-bit 0x0102 becomes 02 01,
    // and -1 becomes FF FF. The argument's type therefore sets the layout, which is why callers
    // cast a size_t count to 32 bits, the same in 32-bit and 64-bit builds.
    template <class T> void fixed(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            u8(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
    }
    void text(std::string_view s) {
        fixed(static_cast<std::uint32_t>(s.size()));
        bytes_ += s;
    }
    std::string& bytes() { return bytes_; }

private:
    std::string bytes_;
};

// Reads what ByteWriter wrote. Failure is sticky: a read past the end clears ok_, nothing sets it
// again, and numbers come back as 0 and strings empty. decode can thus read many fields in a row
// and test ok() once after them.
class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
    bool ok() const { return ok_; }
    bool at_end() const { return at_ == bytes_.size(); }
    std::size_t left() const { return bytes_.size() - at_; }

    std::uint8_t u8() {
        if (at_ >= bytes_.size()) {
            ok_ = false;
            return 0;
        }
        return static_cast<std::uint8_t>(bytes_[at_++]);
    }
    template <class T> T fixed() {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{u8()} << (8 * i);
        return static_cast<T>(v);
    }
    std::string text() {
        const std::uint32_t n = fixed<std::uint32_t>();
        if (!ok_ || n > left()) {
            ok_ = false;
            return {};
        }
        std::string s(bytes_.substr(at_, n));
        at_ += n;
        return s;
    }
    // A count of records of at least `record` bytes each that can be there.
    std::uint32_t count(std::size_t record) {
        const std::uint32_t n = fixed<std::uint32_t>();
        // Checked before the caller sizes a vector by it, so a garbage count cannot ask for
        // gigabytes: with 90 bytes left and records of 45, at most 2 are accepted.
        if (!ok_ || n > left() / record) {
            ok_ = false;
            return 0;
        }
        return n;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

void write_key(ByteWriter& w, const Key& k) {
    w.text(k.build_id);
    w.fixed(k.identity.size);
    w.fixed(k.identity.mtime_ns);
    // Without a build-id, the file itself is the key.
    const bool by_file = k.build_id.empty();
    // With a build-id the three fields are still written, as zeros, so the layout is one for both
    // kinds of key, and a copy of the object on another device with the same size and modification
    // time still matches.
    w.fixed(by_file ? k.identity.device : 0);
    w.fixed(by_file ? k.identity.inode : 0);
    w.fixed(by_file ? k.identity.ctime_ns : 0);
}

std::string hex(std::uint64_t v) {
    char text[24];
    (void)std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

// Tries the folder itself first and climbs to its parent only on ENOENT, then makes the missing
// levels on the way back down. EEXIST counts as success because another thread or run may have
// made the folder in between.
bool make_folder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    return make_folder(path.substr(0, slash)) && (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST);
}

}  // namespace

std::string folder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // A relative value is passed over like an unset one: it would make the cache's place depend on
    // the working directory.
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/limwatch/code-maps";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/limwatch/code-maps";
    return {};
}

// Build-id ab12, size 4096 and modification time 255 ns give "ab12-1000-ff". The other form starts
// with "file-", which no hex build-id can, so the two kinds of name never meet.
std::string entry_name(const Key& k) {
    if (!k.build_id.empty())
        return k.build_id + "-" + hex(k.identity.size) + "-" + hex(static_cast<std::uint64_t>(k.identity.mtime_ns));
    return "file-" + hex(k.identity.device) + "-" + hex(k.identity.inode) + "-" + hex(k.identity.size) + "-" +
           hex(static_cast<std::uint64_t>(k.identity.mtime_ns)) + "-" +
           hex(static_cast<std::uint64_t>(k.identity.ctime_ns));
}

// The layout is magic, format, key, map, checksum. A field added or widened here needs the same
// change in decode, in the record size decode passes to count, and a new kFormat.
std::string encode(const Key& key, const CodeMap& m) {
    ByteWriter w;
    w.bytes() += kMagic;
    w.fixed(kFormat);
    write_key(w, key);
    w.u8(static_cast<std::uint8_t>(m.elf_class));
    w.text(m.build_id);
    w.fixed(m.code_bytes);
    w.fixed(m.decoded_bytes);
    w.fixed(static_cast<std::uint32_t>(m.writers.size()));
    for (const Writer& x : m.writers) {
        w.fixed(x.address);
        w.u8(x.length);
        w.u8(static_cast<std::uint8_t>(x.kind));
        w.fixed(x.function);
        // Three flags share a byte: a writer that restores its own save and has a known effect
        // gives 1 | 4 = 5. decode refuses an entry with any higher bit set.
        w.u8(static_cast<std::uint8_t>((x.restores_own_save ? 1U : 0U) | (x.fast_math_start ? 2U : 0U) |
                                       (x.effect.known ? 4U : 0U)));
        w.fixed(x.loads_save_from);
        w.fixed(x.effect.keep);
        w.fixed(x.effect.set);
        w.fixed(x.cfa_register);
        w.fixed(x.cfa_offset);
    }
    w.fixed(static_cast<std::uint32_t>(m.init_functions.size()));
    for (const std::uint64_t f : m.init_functions) w.fixed(f);
    w.fixed(static_cast<std::uint32_t>(m.syscalls.size()));
    for (const SyscallSite& s : m.syscalls) {
        w.fixed(s.address);
        w.u8(s.length);
        w.fixed(static_cast<std::int32_t>(s.number));
    }
    w.fixed(static_cast<std::uint32_t>(m.setter_imports.size()));
    for (const std::string& name : m.setter_imports) w.text(name);
    // The sum is computed before fixed appends it, so it covers everything from the magic on but
    // not itself.
    w.fixed(checksum(w.bytes()));
    return std::move(w.bytes());
}

std::shared_ptr<const CodeMap> decode(const Key& key, std::string_view bytes) {
    constexpr std::size_t kChecksum = sizeof(std::uint64_t);
    // The size test also keeps the subtraction on the next line from wrapping below zero.
    if (bytes.size() < kMagic.size() + kChecksum || bytes.substr(0, kMagic.size()) != kMagic) return nullptr;
    const std::string_view body = bytes.substr(0, bytes.size() - kChecksum);
    ByteReader sum(bytes.substr(body.size()));
    if (sum.fixed<std::uint64_t>() != checksum(body)) return nullptr;

    ByteReader r(body.substr(kMagic.size()));
    if (r.fixed<std::uint32_t>() != kFormat) return nullptr;
    // The key is compared as bytes: the fields read from the entry are written out again and must
    // equal what write_key makes of the wanted key. The reads below must keep write_key's order
    // and widths.
    ByteWriter expected;
    write_key(expected, key);
    ByteWriter found;
    found.text(r.text());
    found.fixed(r.fixed<std::uint64_t>());
    found.fixed(r.fixed<std::int64_t>());
    found.fixed(r.fixed<std::uint64_t>());
    found.fixed(r.fixed<std::uint64_t>());
    found.fixed(r.fixed<std::int64_t>());
    if (!r.ok() || found.bytes() != expected.bytes()) return nullptr;

    auto m = std::make_shared<CodeMap>();
    const std::uint8_t elf_class = r.u8();
    if (elf_class > static_cast<std::uint8_t>(ElfClass::Elf64)) return nullptr;
    m->elf_class = static_cast<ElfClass>(elf_class);
    m->build_id = r.text();
    m->code_bytes = r.fixed<std::uint64_t>();
    m->decoded_bytes = r.fixed<std::uint64_t>();
    // The sum, 45, is exactly what encode writes for one writer; a larger figure would reject good
    // entries.
    m->writers.resize(r.count(8 + 1 + 1 + 8 + 1 + 8 + 4 + 4 + 2 + 8));
    for (Writer& x : m->writers) {
        x.address = r.fixed<std::uint64_t>();
        x.length = r.u8();
        const std::uint8_t kind = r.u8();
        // Checked before the cast because writer_mnemonic indexes its table by the kind.
        if (kind > static_cast<std::uint8_t>(WriterKind::Xrstor)) return nullptr;
        x.kind = static_cast<WriterKind>(kind);
        x.function = r.fixed<std::uint64_t>();
        const std::uint8_t flags = r.u8();
        if ((flags & ~7U) != 0) return nullptr;
        x.restores_own_save = (flags & 1U) != 0;
        x.fast_math_start = (flags & 2U) != 0;
        x.effect.known = (flags & 4U) != 0;
        x.loads_save_from = r.fixed<std::uint64_t>();
        x.effect.keep = r.fixed<std::uint32_t>();
        x.effect.set = r.fixed<std::uint32_t>();
        x.cfa_register = r.fixed<std::int16_t>();
        x.cfa_offset = r.fixed<std::int64_t>();
    }
    m->init_functions.resize(r.count(8));
    for (std::uint64_t& f : m->init_functions) f = r.fixed<std::uint64_t>();
    m->syscalls.resize(r.count(8 + 1 + 4));
    for (SyscallSite& s : m->syscalls) {
        s.address = r.fixed<std::uint64_t>();
        s.length = r.u8();
        s.number = r.fixed<std::int32_t>();
    }
    // Names vary in length; 4 bytes, the length field of an empty one, is the least each can take.
    m->setter_imports.resize(r.count(4));
    for (std::string& name : m->setter_imports) name = r.text();
    // This one test covers every read since the key, and bytes left over refuse the entry as well.
    if (!r.ok() || !r.at_end()) return nullptr;
    return m;
}

std::shared_ptr<const CodeMap> load(const std::string& folder, const Key& key) {
    if (folder.empty()) return nullptr;
    const std::string path = folder + "/" + entry_name(key);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    std::string bytes;
    struct stat st {};
    // Anything but a regular file of acceptable size leaves bytes empty, which decode turns into
    // null.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kLargestEntry) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            // A 0 here means the file got shorter since fstat; the part that was read goes to
            // decode, whose checksum refuses it.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    return decode(key, bytes);
}

void store(const std::string& folder, const Key& key, const CodeMap& map) {
    if (folder.empty()) return;
    const std::string path = folder + "/" + entry_name(key);
    const std::string bytes = encode(key, map);
    // A file without a name in the folder, linked in under the entry's name
    // once written: one change of the folder, where a named temporary file
    // renamed into place is two, each under the folder's lock, which the
    // threads of a scan wait on for one another. Where that cannot be (no
    // O_TMPFILE, no /proc, an entry of that name to replace), the named one.
    int unnamed = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed < 0 && errno == ENOENT && make_folder(folder))
        unnamed = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
        // The /proc entry is a symbolic link to the open file, hence AT_SYMLINK_FOLLOW below.
        // linkat does not replace an existing name, so an entry already there is left to the
        // rename further down.
        const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
        const bool linked = core::sys::write_all(unnamed, bytes.data(), bytes.size()) &&
                            linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
        ::close(unnamed);
        if (linked) return;
    }
    if (!make_folder(folder)) return;
    // mkostemp overwrites the X's in place, so afterwards this string holds the real name that
    // rename and unlink need.
    std::string temporary = folder + "/." + entry_name(key) + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return;
    const bool written = core::sys::write_all(fd, bytes.data(), bytes.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace watch::cache
