#include "watch/report.h"

#include <cstdint>
#include <utility>

#include "measure/json.h"
#include "measure/number_forms.h"

namespace watch {
namespace {

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string process_text(long pid, const std::string& command) {
    return "process " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")");
}

std::string what_changed(const Change& c) {
    switch (c.point) {
    case Point::Start: return "the state at start differs from the one exec gives";
    case Point::Dlopen:
    case Point::Dlmopen:
        return std::string(c.point == Point::Dlopen ? "dlopen" : "dlmopen") + "(\"" + c.file + "\") changed the state";
    case Point::ThreadStart:
        return "the thread started in a state other than that of its creator, thread " + std::to_string(c.creator);
    case Point::WhileRunning: return "the state changed while running, after " + c.last_unchanged;
    }
    return {};
}

std::string candidates_text(const ReportedChange& r) {
    return plural(static_cast<std::size_t>(r.culprit.probed), "object", "objects") +
           (r.change.point == Point::Start ? " loaded at start" : " the call added");
}

// The object's line, or nothing where no load is in question.
std::string object_text(const ReportedChange& r) {
    switch (r.culprit.found_by) {
    case FoundBy::OnlyObjectAdded: return r.culprit.object + " (the only object the call added)";
    case FoundBy::NoObjectAdded: return "none (the call added no object)";
    case FoundBy::Probe:
        return r.culprit.object + " (found by loading each of the " + candidates_text(r) +
               " alone in a fresh process: the first, in the order the loader runs constructors, whose load makes a "
               "change that none of the objects it brings in makes)";
    case FoundBy::NotFound:
        if (r.change.point == Point::Start || r.change.point == Point::Dlopen || r.change.point == Point::Dlmopen)
            return "not found (none of the " + candidates_text(r) +
                   " changes the state when loaded alone in a fresh process)";
        return {};
    }
    return {};
}

// A register's line: its values and the fields that differ, or nothing
// where it did not change.
std::string register_line(measure::Unit unit, std::uint32_t before, std::uint32_t after,
                          const std::vector<measure::FieldChange>& fields) {
    if (before == after) return {};
    std::string line = std::string("  ") + (unit == measure::Unit::X87 ? "x87 " : "") + measure::register_name(unit) +
                       " " + measure::register_hex(before) + " -> " + measure::register_hex(after);
    std::string changed;
    for (const measure::FieldChange& f : fields)
        if (f.unit == unit) changed += (changed.empty() ? "" : ", ") + f.text();
    return line + (changed.empty() ? "" : ": " + changed) + "\n";
}

using measure::json::Writer;

void string_or_null(Writer& w, const char* key, const std::string& s) {
    w.key(key);
    if (s.empty())
        w.null();
    else
        w.string(s);
}

void strings(Writer& w, const char* key, const std::vector<std::string>& list) {
    w.key(key).begin_array();
    for (const std::string& s : list) w.string(s);
    w.end_array();
}

// {"x87": {"control": HEX, FIELDS}, "sse": {"control": HEX, FIELDS}}
void write_state(Writer& w, const char* key, FloatState s) {
    w.key(key).begin_object();
    for (const auto& [unit, value] : {std::pair{measure::Unit::X87, std::uint32_t{s.x87_control}},
                                      std::pair{measure::Unit::Sse, std::uint32_t{s.mxcsr}}}) {
        w.key(measure::unit_name(unit)).begin_object().member("control", measure::register_hex(value));
        measure::write_fields(w, unit, value);
        w.end_object();
    }
    w.end_object();
}

const char* point_name(Point p) {
    switch (p) {
    case Point::Start: return "start";
    case Point::Dlopen: return "dlopen";
    case Point::Dlmopen: return "dlmopen";
    case Point::ThreadStart: return "thread start";
    case Point::WhileRunning: return "while running";
    }
    return "";
}

const char* found_by_name(FoundBy f) {
    switch (f) {
    case FoundBy::OnlyObjectAdded: return "only object added";
    case FoundBy::NoObjectAdded: return "no object added";
    case FoundBy::Probe: return "loaded alone";
    case FoundBy::NotFound: return "not found";
    }
    return "";
}

void write_change(Writer& w, const ReportedChange& r, measure::NumberForms& forms) {
    const Change& c = r.change;
    const bool load = c.point == Point::Start || c.point == Point::Dlopen || c.point == Point::Dlmopen;
    w.begin_object()
        .member("pid", c.pid)
        .member("command", c.command)
        .member("class", c.elf_class)
        .member("thread", c.thread)
        .member("at", point_name(c.point));
    string_or_null(w, "object", r.culprit.object);
    w.key("found_by");
    if (load)
        w.string(found_by_name(r.culprit.found_by));
    else
        w.null();
    strings(w, "objects", c.objects);
    string_or_null(w, "caller", c.caller);
    string_or_null(w, "file", c.file);
    w.key("creator_thread");
    if (c.point == Point::ThreadStart)
        w.number(c.creator);
    else
        w.null();
    string_or_null(w, "last_unchanged", c.last_unchanged);
    write_state(w, "before", c.before);
    write_state(w, "after", c.after);
    w.key("changed").begin_array();
    for (const measure::FieldChange& f : r.fields) measure::write_field_change(w, f);
    w.end_array().key("limits").begin_array();
    for (const measure::LimitDifference& d : r.limits) measure::write_difference(w, d, forms);
    w.end_array().member("restored", c.restored).end_object();
}

}  // namespace

std::string text_report(const Report& r) {
    std::string t;
    for (const ReportedChange& rc : r.changes) {
        const Change& c = rc.change;
        t += "limwatch: " + process_text(c.pid, c.command) + ", thread " + std::to_string(c.thread) + ": " +
             what_changed(c) + "\n";
        if (const std::string object = object_text(rc); !object.empty()) t += "  object: " + object + "\n";
        if (!c.caller.empty()) t += "  called from: " + c.caller + "\n";
        t += register_line(measure::Unit::X87, c.before.x87_control, c.after.x87_control, rc.fields);
        t += register_line(measure::Unit::Sse, c.before.mxcsr, c.after.mxcsr, rc.fields);
        for (const std::string& line : measure::difference_lines(rc.limits)) t += "  " + line + "\n";
        if (c.restored) t += "  restored: the state from before was put back, and the program went on\n";
    }
    for (const NotWatched& n : r.not_watched)
        t += "limwatch: " + process_text(n.pid, n.command) + ": not watched: " + n.reason + "\n";
    if (r.changes.empty() && !r.processes.empty())
        t += "limwatch: no change of the float state in " + plural(r.processes.size(), "process", "processes") +
             " watched\n";
    if (r.unreadable_records > 0)
        t += "limwatch: " + plural(static_cast<std::size_t>(r.unreadable_records), "report", "reports") +
             " from the watched processes could not be read\n";
    return t;
}

std::string json_report(const Report& r) {
    std::string j;
    Writer w(j);
    measure::NumberForms forms;
    w.begin_object().member("schema_version", kSchemaVersion);
    strings(w, "command", r.command);
    w.member("status", r.status).member("restore", r.restore).key("processes").begin_array();
    for (const WatchedProcess& p : r.processes)
        w.begin_object().member("pid", p.pid).member("command", p.command).member("class", p.elf_class).end_object();
    w.end_array().key("changes").begin_array();
    for (const ReportedChange& c : r.changes) write_change(w, c, forms);
    w.end_array().key("not_watched").begin_array();
    for (const NotWatched& n : r.not_watched)
        w.begin_object().member("pid", n.pid).member("command", n.command).member("reason", n.reason).end_object();
    w.end_array().member("unreadable_records", r.unreadable_records).end_object();
    j += '\n';
    return j;
}

}  // namespace watch
