/*
 * Turns the datagrams of the preloaded library into a list of processes and a list of changes to
 * their float state. Each record is split at its tabs and dispatched on its kind and exact field
 * count. Paths from `loaded` and `added` records wait in `pending_` until the `start` or `load`
 * record they belong to claims them, so the order of arrival matters. A record that does not parse
 * is only counted.
 */
#include "watch/records.h"

#include <charconv>

#include "watch/record.h"

namespace watch {
namespace {

// Empty fields are kept and the result has at least one field, so `f[0]` exists even for an empty
// record. The views point into the record: whatever outlives the call must be copied.
std::vector<std::string_view> split(std::string_view record) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t tab = record.find(record::kSeparator);
        fields.push_back(record.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        record.remove_prefix(tab + 1);
    }
}

// The number must fill the whole field: "12" parses, while "12x" fails because parsing stops
// before the end.
template <class T> bool parse(std::string_view text, T& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

bool parse_state(std::string_view x87, std::string_view mxcsr, FloatState& state) {
    return x87.size() == 4 && mxcsr.size() == 4 && parse(x87, state.x87_control, 16) && parse(mxcsr, state.mxcsr, 16);
}

bool parse_flag(std::string_view text, bool& flag) {
    if (text != "0" && text != "1") return false;
    flag = text == "1";
    return true;
}

}  // namespace

void Collector::take(std::string_view record) {
    if (!take_fields(split(record))) ++watched_.unreadable_records;
}

const WatchedProcess* Collector::process(long pid) const {
    // Newest first, since a pid can be listed more than once: a forked child that then execs has
    // an entry from `forked` and a later one from `start`. The pointer returned is good only until
    // `processes` grows.
    for (auto p = watched_.processes.rbegin(); p != watched_.processes.rend(); ++p)
        if (p->pid == pid) return &*p;
    return nullptr;
}

Change Collector::change_of(Point point, long pid, long thread) const {
    Change c;
    c.point = point;
    c.pid = pid;
    c.thread = thread;
    if (const WatchedProcess* p = process(pid); p != nullptr) {
        c.command = p->command;
        c.elf_class = p->elf_class;
    }
    return c;
}

bool Collector::take_fields(const std::vector<std::string_view>& f) {
    const std::string_view kind = f[0];
    long pid = 0;
    long thread = 0;
    if (f.size() < 3 || !parse(f[1], pid)) return false;
    if (kind == "loaded" && f.size() == 3) {
        pending_[pid].loaded.emplace_back(f[2]);
        return true;
    }
    if (kind == "added" && f.size() == 4) {
        unsigned long call = 0;
        if (!parse(f[2], call)) return false;
        pending_[pid].added[call].emplace_back(f[3]);
        return true;
    }
    // `loaded` and `added` are dealt with above because their third field is a path or a call
    // number, not a thread.
    if (!parse(f[2], thread)) return false;
    if (kind == "forked" && f.size() == 3) {
        const WatchedProcess* parent = process(thread);  // the field is the parent's pid
        // The new entry, with its copies of the parent's strings, is complete before the vector
        // can grow and leave `parent` dangling.
        watched_.processes.push_back(
            {pid, parent != nullptr ? parent->command : "", parent != nullptr ? parent->elf_class : ""});
        return true;
    }
    if (kind == "start" && f.size() == 8) {
        WatchedProcess p{pid, std::string(f[7]), std::string(f[3])};
        Change c;
        if (!parse_state(f[4], f[5], c.after) || !parse_flag(f[6], c.restored)) return false;
        // Listed before `change_of` runs, which would otherwise find no entry or an older one for
        // this pid.
        watched_.processes.push_back(p);
        Pending pending = std::move(pending_[pid]);
        pending_.erase(pid);  // a later exec in the same process starts afresh
        if (!(c.after == kExecState)) {
            Change start = change_of(Point::Start, pid, thread);
            start.before = kExecState;
            start.after = c.after;
            start.restored = c.restored;
            start.objects = std::move(pending.loaded);
            watched_.changes.push_back(std::move(start));
        }
        return true;
    }
    if (kind == "load" && f.size() == 12) {
        unsigned long call = 0;
        if (!parse(f[3], call) || (f[4] != "dlopen" && f[4] != "dlmopen")) return false;
        Change c = change_of(f[4] == "dlopen" ? Point::Dlopen : Point::Dlmopen, pid, thread);
        if (!parse_state(f[5], f[6], c.before) || !parse_state(f[7], f[8], c.after) || !parse_flag(f[9], c.restored))
            return false;
        c.caller = f[10];
        c.file = f[11];
        // Matching by call number keeps loads in two threads apart: paths added by call 2 stay
        // pending while call 1's `load` takes its own.
        if (auto p = pending_.find(pid); p != pending_.end()) {
            if (auto a = p->second.added.find(call); a != p->second.added.end()) {
                c.objects = std::move(a->second);
                p->second.added.erase(a);
            }
        }
        watched_.changes.push_back(std::move(c));
        return true;
    }
    if (kind == "thread" && f.size() == 9) {
        Change c = change_of(Point::ThreadStart, pid, thread);
        if (!parse(f[3], c.creator) || !parse_state(f[4], f[5], c.before) || !parse_state(f[6], f[7], c.after) ||
            !parse_flag(f[8], c.restored))
            return false;
        watched_.changes.push_back(std::move(c));
        return true;
    }
    if (kind == "running" && f.size() == 8) {
        Change c = change_of(Point::WhileRunning, pid, thread);
        if (!parse_state(f[3], f[4], c.before) || !parse_state(f[5], f[6], c.after)) return false;
        c.last_unchanged = f[7];
        watched_.changes.push_back(std::move(c));
        return true;
    }
    return false;
}

}  // namespace watch
