// What the preloaded library reported, gathered from its records
// (watch/record.h) as they arrive from every watched process.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "watch/float_state.h"

namespace watch {

struct WatchedProcess {
    long pid = 0;
    std::string command;
    std::string elf_class;  // "x86_64" or "i386"
};

enum class Point { Start, Dlopen, Dlmopen, ThreadStart, WhileRunning };

struct Change {
    Point point = Point::Start;
    long pid = 0;
    long thread = 0;
    std::string command;
    std::string elf_class;
    FloatState before{};
    FloatState after{};
    bool restored = false;
    std::vector<std::string> objects;  // loaded at start, or added by the call, in link-map order
    std::string caller;                // Dlopen, Dlmopen: the object that called
    std::string file;                  // Dlopen, Dlmopen: the name it asked for
    long creator = 0;                  // ThreadStart: the creating thread
    std::string last_unchanged;        // WhileRunning: the last point where the state was as before
};

struct Watched {
    std::vector<WatchedProcess> processes;  // in the order they started
    std::vector<Change> changes;            // in the order they were reported
    int unreadable_records = 0;
};

class Collector {
public:
    // One datagram; a record that does not parse is counted, not taken.
    void take(std::string_view record);
    const Watched& watched() const { return watched_; }

private:
    struct Pending {
        std::vector<std::string> loaded;
        std::map<unsigned long, std::vector<std::string>> added;
    };
    bool take_fields(const std::vector<std::string_view>& f);
    const WatchedProcess* process(long pid) const;
    Change change_of(Point point, long pid, long thread) const;

    Watched watched_;
    std::map<long, Pending> pending_;
};

}  // namespace watch
