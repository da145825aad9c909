/*
 * Turns a finished Report into two renderings of the same data: lines for a reader, and one JSON
 * object for a program. The text leaves out what does not apply to a change, while the JSON writes
 * its full set of keys for every change, with null or an empty list where there is nothing to say.
 * Small helpers build the pieces, and the two public functions join them in the order the Report's
 * vectors hold them. Nothing here prints or alters its input, so equal reports give equal strings.
 */
#include "watch/report.h"

#include <cstdio>

namespace watch {
namespace {

// Zero-padded to four digits, so words line up and compare as text: 0x37F gives "0x037F".
std::string hex(std::uint16_t value) {
    // "0x", at most four digits of a 16-bit value and the terminator take 7 of the 8 bytes.
    char text[8];
    (void)std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
    return text;
}

// Only exactly one takes the singular, so zero reads "0 objects".
std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// An empty command drops the parentheses too: "process 41 (make)" becomes "process 41".
std::string process_text(long pid, const std::string& command) {
    return "process " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")");
}

// Completes the text report's headline after the process and thread. The switch has no default, so
// a compiler can warn when a new Point lacks its sentence.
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
    // Reached only when the value matches none of the enumerators.
    return {};
}

// Shared by the found and not-found sentences so that both give the same count: 3 probed after a
// dlopen reads "3 objects the call added".
std::string candidates_text(const ReportedChange& r) {
    return plural(static_cast<std::size_t>(r.culprit.probed), "object", "objects") +
           (r.change.point == Point::Start ? " loaded at start" : " the call added");
}

// The object's line, or nothing where no load is in question.
std::string object_text(const ReportedChange& r) {
    // An empty result makes text_report omit the whole "object:" line.
    switch (r.culprit.found_by) {
    case FoundBy::OnlyObjectAdded: return r.culprit.object + " (the only object the call added)";
    case FoundBy::NoObjectAdded: return "none (the call added no object)";
    case FoundBy::Probe:
        return r.culprit.object + " (found by loading each of the " + candidates_text(r) +
               " alone in a fresh process: the first, in the order the loader runs constructors, whose load makes a "
               "change that none of the objects it brings in makes)";
    case FoundBy::NotFound:
        // With ThreadStart or WhileRunning, NotFound falls through to the empty string, since a
        // sentence about objects tried would be untrue there.
        if (r.change.point == Point::Start || r.change.point == Point::Dlopen || r.change.point == Point::Dlmopen)
            return "not found (none of the " + candidates_text(r) +
                   " changes the state when loaded alone in a fresh process)";
        return {};
    }
    return {};
}

// Quotes and escapes one string. Bytes from 0x80 up are copied as they are, so UTF-8 text stays
// UTF-8; the unsigned cast below keeps them from comparing as negative, and so as control
// characters, where char is signed.
std::string json_string(const std::string& s) {
    std::string q = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            q += escaped;
        } else {
            q += c;
        }
    }
    return q + "\"";
}

// For fields where empty means "does not apply". Fields that are passed to json_string directly
// show an empty value as "" instead.
std::string json_or_null(const std::string& s) { return s.empty() ? "null" : json_string(s); }

std::string json_strings(const std::vector<std::string>& list) {
    std::string j = "[";
    for (std::size_t i = 0; i < list.size(); ++i) j += (i == 0 ? "" : ", ") + json_string(list[i]);
    return j + "]";
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

// The raw words go out as strings because JSON has no hexadecimal numbers. The decoded fields come
// from the same state, so the two views cannot disagree.
std::string json_state(FloatState s) {
    const DecodedState d = decode(s);
    return "{\"x87_control\": " + json_string(hex(s.x87_control)) + ", \"mxcsr\": " + json_string(hex(s.mxcsr)) +
           ", \"precision_bits\": " + std::to_string(d.precision_bits) +
           ", \"x87_rounding\": " + json_string(d.x87_rounding) + ", \"x87_masked\": " + json_string(d.x87_masked) +
           ", \"ftz\": " + json_bool(d.flush_to_zero) + ", \"daz\": " + json_bool(d.denormals_are_zero) +
           ", \"sse_rounding\": " + json_string(d.sse_rounding) + ", \"sse_masked\": " + json_string(d.sse_masked) +
           "}";
}

// These are values of the JSON key "at", which a consumer may match on; the text report words the
// points separately in what_changed, so a new Point needs a case in both.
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

std::string json_change(const ReportedChange& r) {
    const Change& c = r.change;
    // Says whether loading an object could explain the change. Without it, a change at thread
    // start with NotFound would carry "not found", as if a search had failed, where null is meant.
    const bool load = c.point == Point::Start || c.point == Point::Dlopen || c.point == Point::Dlmopen;
    std::string j = "{\"pid\": " + std::to_string(c.pid) + ", \"command\": " + json_string(c.command) +
                    ", \"class\": " + json_string(c.elf_class) + ", \"thread\": " + std::to_string(c.thread) +
                    ", \"at\": " + json_string(point_name(c.point));
    j += ", \"object\": " + json_or_null(r.culprit.object);
    j += ", \"found_by\": " + (load ? json_string(found_by_name(r.culprit.found_by)) : std::string("null"));
    j += ", \"objects\": " + json_strings(c.objects);
    j += ", \"caller\": " + json_or_null(c.caller) + ", \"file\": " + json_or_null(c.file);
    // The creator defaults to 0 at other points, which would read as a thread number, so null is
    // written instead.
    j += ", \"creator_thread\": " + (c.point == Point::ThreadStart ? std::to_string(c.creator) : "null");
    j += ", \"last_unchanged\": " + json_or_null(c.last_unchanged);
    j += ", \"before\": " + json_state(c.before) + ", \"after\": " + json_state(c.after);
    // Leaves the "limits" array open; the loop fills it and the return closes it, also when it is
    // empty.
    j += ", \"changed\": " + json_strings(r.fields) + ", \"limits\": [";
    for (std::size_t i = 0; i < r.limits.size(); ++i) {
        const LimitChange& l = r.limits[i];
        // The std::string is needed because two string literals cannot be joined with +.
        j += std::string(i == 0 ? "" : ", ") + "{\"format\": " + json_string(l.format) +
             ", \"limit\": " + json_string(l.limit) + ", \"before\": " + json_string(l.before) +
             ", \"after\": " + json_string(l.after) + "}";
    }
    return j + "], \"restored\": " + json_bool(c.restored) + "}";
}

}  // namespace

std::string text_report(const Report& r) {
    std::string t;
    for (const ReportedChange& rc : r.changes) {
        const Change& c = rc.change;
        t += "limwatch: " + process_text(c.pid, c.command) + ", thread " + std::to_string(c.thread) + ": " +
             what_changed(c) + "\n";
        // The lines from here to the restored note are indented under the headline and belong to
        // that one change.
        if (const std::string object = object_text(rc); !object.empty()) t += "  object: " + object + "\n";
        if (!c.caller.empty()) t += "  called from: " + c.caller + "\n";
        std::string fields;
        for (const std::string& f : rc.fields) fields += (fields.empty() ? "" : ", ") + f;
        // Each control word is shown only if it differs, so a change to MXCSR alone gives no x87
        // line.
        if (c.before.x87_control != c.after.x87_control)
            t += "  x87 control word " + hex(c.before.x87_control) + " -> " + hex(c.after.x87_control) + "\n";
        if (c.before.mxcsr != c.after.mxcsr) t += "  MXCSR " + hex(c.before.mxcsr) + " -> " + hex(c.after.mxcsr) + "\n";
        t += "  changed: " + fields + "\n";
        for (const LimitChange& l : rc.limits)
            t += "  " + l.format + " " + l.limit + ": " + l.before + " -> " + l.after + "\n";
        if (c.restored) t += "  restored: the state from before was put back, and the program went on\n";
    }
    for (const NotWatched& n : r.not_watched)
        t += "limwatch: " + process_text(n.pid, n.command) + ": not watched: " + n.reason + "\n";
    // Needs at least one watched process: with none, "no change" would claim something nobody
    // observed, and the not-watched lines stand alone.
    if (r.changes.empty() && !r.processes.empty())
        t += "limwatch: no change of the float state in " + plural(r.processes.size(), "process", "processes") +
             " watched\n";
    // Printed even after the no-change line, because an unreadable record might have held a
    // change.
    if (r.unreadable_records > 0)
        t += "limwatch: " + plural(static_cast<std::size_t>(r.unreadable_records), "report", "reports") +
             " from the watched processes could not be read\n";
    return t;
}

// The result is a single line ending in a newline: line breaks inside strings are escaped by
// json_string, so none can split the object.
std::string json_report(const Report& r) {
    std::string j = "{\"command\": " + json_strings(r.command) + ", \"status\": " + std::to_string(r.status) +
                    ", \"restore\": " + json_bool(r.restore) + ", \"processes\": [";
    for (std::size_t i = 0; i < r.processes.size(); ++i) {
        const WatchedProcess& p = r.processes[i];
        j += std::string(i == 0 ? "" : ", ") + "{\"pid\": " + std::to_string(p.pid) +
             ", \"command\": " + json_string(p.command) + ", \"class\": " + json_string(p.elf_class) + "}";
    }
    j += "], \"changes\": [";
    for (std::size_t i = 0; i < r.changes.size(); ++i) j += (i == 0 ? "" : ", ") + json_change(r.changes[i]);
    j += "], \"not_watched\": [";
    for (std::size_t i = 0; i < r.not_watched.size(); ++i) {
        const NotWatched& n = r.not_watched[i];
        j += std::string(i == 0 ? "" : ", ") + "{\"pid\": " + std::to_string(n.pid) +
             ", \"command\": " + json_string(n.command) + ", \"reason\": " + json_string(n.reason) + "}";
    }
    return j + "], \"unreadable_records\": " + std::to_string(r.unreadable_records) + "}\n";
}

}  // namespace watch
