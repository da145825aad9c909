/*
 * Turns a Report into text wrapped to a fixed width (text_report) or into JSON (json_report). Both
 * walk the same Summary of processes and changes, and both cut call chains with shown_frames. The
 * text side builds long lines from helpers that each word one part, and wraps them in one pass at
 * the end. The JSON side streams through one writer, where every key needs a value after it, so an
 * absent value is written as null. The report's limits are matched to the changes by index and may
 * be fewer.
 */
#include "watch/report.h"

#include <sys/wait.h>
#include <cstdio>

#include "measure/fields.h"
#include "measure/json.h"
#include "measure/number_forms.h"

namespace watch {
namespace {

// A line's columns: its UTF-8 characters (a byte that continues one takes
// none).
std::size_t columns(std::string_view s) {
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx: of the two bytes C3 A9, the first masks to C0 and
    // counts, the second masks to 80 and does not.
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0U) == 0x80U ? 0 : 1;
    return n;
}

std::string hex(std::uint64_t value) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes.
    char text[24];
    (void)std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    // Zero takes the plural form, as in "0 objects".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    // The words are not quoted, so an argument with a blank in it looks like two.
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

core::FloatSetting setting(FloatState s) { return {s.x87_control, s.mxcsr}; }

// The pointer is into the summary's own vector, so it holds only while that vector is left
// unchanged; null where no record has the pid.
const ProcessRecord* process_of(const Summary& s, int pid) {
    for (const ProcessRecord& p : s.processes)
        if (p.pid == pid) return &p;
    return nullptr;
}

// The command a change's process ran then: the exec in force, or its
// parent's before its first.
std::vector<std::string> command_of(const Summary& s, const Change& c) {
    const ProcessRecord* p = process_of(s, c.pid);
    if (p == nullptr) return {};
    // A negative index means no exec yet. An index past the recorded execs also falls through to
    // the parent's command.
    if (c.exec >= 0 && static_cast<std::size_t>(c.exec) < p->execs.size())
        return p->execs[static_cast<std::size_t>(c.exec)].argv;
    return p->parent_argv;
}

// "set_fast_math in libfast.so (crtfastmath.c:28)"; the object only once
// where the function's own text names it.
std::string frame_text(const Frame& f) {
    std::string t = function_text(f);
    if (!f.function.empty()) t += " in " + base_name(f.object);
    if (f.init_function) t += ", an init function";
    if (!f.source_file.empty()) t += " (" + base_name(f.source_file) + ":" + std::to_string(f.line) + ")";
    return t;
}

// Where the writer is: "ldmxcsr in set_fast_math, an init function of
// libfast.so (crtfastmath.c:28)".
std::string writer_text(const Change& c) {
    // Without a call chain there is no place to name, and the instruction stands alone.
    if (c.chain.frames.empty()) return writer_mnemonic(c.kind);
    const Frame& f = c.chain.frames.front();
    std::string t = std::string(writer_mnemonic(c.kind)) + " in " + function_text(f);
    if (f.init_function)
        t += ", an init function of " + base_name(f.object);
    else if (!f.function.empty())
        t += " in " + base_name(f.object);
    if (!f.source_file.empty()) t += " (" + base_name(f.source_file) + ":" + std::to_string(f.line) + ")";
    return t;
}

std::string caller_text(const Frame& f) {
    return f.function.empty() ? base_name(f.object) : f.function + " in " + base_name(f.object);
}

std::string context_text(const Context& c) {
    // There is no default label, so a compiler can warn when a new ContextKind has no case here.
    // Unknown leaves the switch for the general wording below it.
    switch (c.kind) {
    case ContextKind::StartUp:
        return "during the program's start-up" +
               (c.init_function ? ", in an init function of " + base_name(c.init_function->object) : std::string());
    case ContextKind::Dlopen: {
        // The file name is quoted only where there is one: call "dlopen" with file "libfast.so"
        // gives during dlopen("libfast.so"), and with an empty file it gives during dlopen().
        std::string t = "during " + c.call + "(" + (c.file.empty() ? "" : "\"" + c.file + "\"") + ")";
        if (c.caller) t += ", called from " + caller_text(*c.caller);
        return t;
    }
    case ContextKind::Thread:
        return c.caller ? "in a thread started at " + function_text(*c.caller) + " in " + base_name(c.caller->object)
                        : "in a thread whose start routine the stack does not show";
    case ContextKind::Main: return "while running, with main on the stack";
    case ContextKind::Exit: return "at exit";
    case ContextKind::Unknown: break;
    }
    return "at a point its stack does not tell";
}

// "MXCSR 0x1F80 -> 0x9FC0", the registers that differ.
std::string registers_text(FloatState before, FloatState after) {
    // The x87 part comes first, and the comma appears only when both registers differ; equal
    // states give an empty string.
    std::string t;
    if (before.x87_control != after.x87_control)
        t = "x87 control word " + measure::register_hex(before.x87_control) + " -> " +
            measure::register_hex(after.x87_control);
    if (before.mxcsr != after.mxcsr)
        t += (t.empty() ? "" : ", ") + std::string("MXCSR ") + measure::register_hex(before.mxcsr) + " -> " +
             measure::register_hex(after.mxcsr);
    return t;
}

// What --restore kept in force: the registers the write would have changed,
// as they were.
std::string kept_text(const Change& c) {
    std::string t;
    if (c.before.x87_control != c.after.x87_control)
        t = "x87 control word " + measure::register_hex(c.before.x87_control);
    if (c.before.mxcsr != c.after.mxcsr)
        t += (t.empty() ? "" : " and ") + std::string("MXCSR ") + measure::register_hex(c.before.mxcsr);
    return t;
}

std::string thread_text(const Change& c) {
    return "thread " + std::to_string(c.tid) + (c.thread_name.empty() ? "" : " \"" + c.thread_name + "\"");
}

// Appends the block of one change: an unindented headline, then lines indented by two blanks or
// more. The indentation matters later, because wrapped derives that of continuation lines from it.
// The index selects both the change and its entry in the limits.
void append_change(std::string& t, const Report& r, std::size_t i) {
    const Change& c = r.summary.changes[i];
    t += "limwatch: process " + std::to_string(c.pid) + ", " + thread_text(c) + ": " +
         registers_text(c.before, c.after) + "\n";
    t += "  command: " + joined(command_of(r.summary, c)) + "\n";
    std::string fields;
    for (const measure::FieldChange& f : measure::field_changes(setting(c.before), setting(c.after)))
        fields += (fields.empty() ? "" : ", ") + std::string(measure::unit_name(f.unit)) + " " + f.text();
    t += "  fields: " + fields + "\n";
    // An unseen write has no known instruction or place, only the two times it lies between. Its
    // chain belongs to the stop that noticed the new state, so the frame is introduced with "found
    // at" and not named as the writer.
    if (c.unseen) {
        t += "  by: a write limwatch did not see, between " + duration_text(c.since_ns) + " and " +
             duration_text(c.time_ns) + " into the run";
        if (!c.chain.frames.empty()) t += "; found at " + frame_text(c.chain.frames.front());
        t += "\n";
    } else {
        t += "  by: " + writer_text(c) + "\n";
    }
    // An unseen write's context is that of the stop that found it.
    t += std::string("  when: ") + (c.unseen ? "found " : "") + context_text(c.context) + "\n";
    // The advice names the object to rebuild, which comes from the innermost frame, so an empty
    // chain leaves it out.
    if (c.fast_math_start && !c.chain.frames.empty())
        t += "  fast-math start-up code: rebuild " + base_name(c.chain.frames.front().object) +
             " without -ffast-math/-Ofast; with GCC 13 or later, -mno-daz-ftz is enough\n";
    if (c.count > 1) t += "  reached " + plural(c.count, "time", "times") + " with this effect\n";
    if (c.put_back) {
        const PutBack& b = *c.put_back;
        t += "  put back: by " + (b.unseen ? std::string("a write limwatch did not see") : frame_text(b.by)) + ", " +
             duration_text(b.after_ns) + " later";
        // The state may have been put back after only some of the occurrences, which reads as "(3
        // of 5 times)"; for a change that occurred once the counts would add nothing.
        if (c.count > 1) t += " (" + std::to_string(b.count) + " of " + std::to_string(c.count) + " times)";
        t += "\n";
    }
    if (c.blocked) t += "  restored: the write did not take effect; the program went on with " + kept_text(c) + "\n";
    // The index is checked because a change may have no entry in the limits.
    if (i < r.limits.size())
        for (const std::string& line : measure::difference_lines(r.limits[i])) t += "  " + line + "\n";
    const std::vector<Frame> frames = shown_frames(c);
    // For a write that was seen, a chain of one frame would only repeat the "by" line. An unseen
    // one gets its chain whatever the length.
    if (frames.size() > 1 || c.unseen) {
        t += "  call chain:\n";
        for (const Frame& f : frames) t += "    " + frame_text(f) + "\n";
    }
}

// ---- JSON ----

// `text` as the value of `key`, or null where there is none.
void string_or_null(measure::json::Writer& w, std::string_view key, bool present, std::string_view text) {
    // The text argument is evaluated before the call even when it ends up as null, so callers must
    // pass an expression that is valid in both cases.
    w.key(key);
    if (present)
        w.string(text);
    else
        w.null();
}

void write_frame(measure::json::Writer& w, const Frame& f) {
    // Addresses are written as hex strings; many JSON readers keep numbers as doubles, which are
    // exact only up to 2^53.
    w.begin_object().member("object", f.object).member("address", hex(f.address));
    string_or_null(w, "function", !f.function.empty(), f.function);
    // A start address of zero stands for an unknown one and becomes null.
    string_or_null(w, "function_start", f.function_start != 0, hex(f.function_start));
    string_or_null(w, "file", !f.source_file.empty(), f.source_file);
    w.key("line");
    // A line number means nothing without its file, so the two are null together.
    if (f.source_file.empty())
        w.null();
    else
        w.number(f.line);
    w.member("init_function", f.init_function).end_object();
}

// Writes a value only: the caller must have written the key just before.
void write_optional_frame(measure::json::Writer& w, const std::optional<Frame>& f) {
    if (f)
        write_frame(w, *f);
    else
        w.null();
}

void write_strings(measure::json::Writer& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const std::string& s : list) w.string(s);
    w.end_array();
}

void write_state(measure::json::Writer& w, FloatState s) {
    // Each register appears twice, as its raw hex value and decoded field by field. The objects
    // under "x87" and "sse" are opened here because write_fields adds members to whichever object
    // is open.
    w.begin_object().member("x87_control", measure::register_hex(s.x87_control));
    w.member("mxcsr", measure::register_hex(s.mxcsr));
    w.key("x87").begin_object();
    measure::write_fields(w, measure::Unit::X87, s.x87_control);
    w.end_object().key("sse").begin_object();
    measure::write_fields(w, measure::Unit::Sse, s.mxcsr);
    w.end_object().end_object();
}

// These strings are what readers of the JSON match on, so changing one breaks them; the wording
// for the text report is kept apart in context_text.
const char* context_key(ContextKind k) {
    switch (k) {
    case ContextKind::StartUp: return "start_up";
    case ContextKind::Dlopen: return "dlopen";
    case ContextKind::Thread: return "thread";
    case ContextKind::Main: return "main";
    case ContextKind::Exit: return "exit";
    case ContextKind::Unknown: break;
    }
    return "unknown";
}

// Writes one change as a complete array element. Each key is present in every change, with null or
// an empty array where nothing applies, so a reader need not test for missing keys.
void write_change(measure::json::Writer& w, const Report& r, std::size_t i, measure::NumberForms& forms) {
    const Change& c = r.summary.changes[i];
    w.begin_object().member("pid", c.pid).key("exec");
    // A number here is an index into the "execs" array that write_process writes for the same pid;
    // null means the change came before the process's first exec.
    if (c.exec < 0)
        w.null();
    else
        w.number(c.exec);
    w.member("tid", c.tid);
    string_or_null(w, "thread_name", !c.thread_name.empty(), c.thread_name);
    // "seen" decides how the next members read: at the writer, the instruction is given and
    // since_ns is null; between stops, the instruction is null and the write lies between since_ns
    // and time_ns.
    w.member("seen", c.unseen ? "between_stops" : "at_writer");
    string_or_null(w, "instruction", !c.unseen, writer_mnemonic(c.kind));
    w.key("since_ns");
    if (c.unseen)
        w.number(static_cast<std::int64_t>(c.since_ns));
    else
        w.null();
    w.member("time_ns", c.time_ns).member("count", c.count).member("blocked", c.blocked);
    w.member("fast_math_start", c.fast_math_start);
    w.key("context").begin_object().member("kind", context_key(c.context.kind));
    string_or_null(w, "call", !c.context.call.empty(), c.context.call);
    // Only a dlopen context reports a file; for other kinds it is null even if the field holds
    // something.
    string_or_null(w, "file", c.context.kind == ContextKind::Dlopen && !c.context.file.empty(), c.context.file);
    w.key("caller");
    write_optional_frame(w, c.context.caller);
    w.key("init_function");
    write_optional_frame(w, c.context.init_function);
    w.end_object();
    w.key("chain").begin_array();
    // The frames are those left after shown_frames has cut the chain, while chain_complete is
    // taken from the chain as recorded. A shortened list can therefore still be marked complete.
    for (const Frame& f : shown_frames(c)) write_frame(w, f);
    w.end_array().member("chain_complete", c.chain.complete);
    w.key("before");
    write_state(w, c.before);
    w.key("after");
    write_state(w, c.after);
    w.key("fields").begin_array();
    for (const measure::FieldChange& f : measure::field_changes(setting(c.before), setting(c.after)))
        measure::write_field_change(w, f);
    w.end_array().key("limits").begin_array();
    // With no entry for this change the array stays empty, not null.
    if (i < r.limits.size())
        for (const measure::LimitDifference& d : r.limits[i]) measure::write_difference(w, d, forms);
    w.end_array().key("put_back");
    // Null here means no put-back was recorded. Where one was recorded but its write was not seen,
    // the object is there and only "by" is null.
    if (c.put_back) {
        w.begin_object().member("unseen", c.put_back->unseen).key("by");
        if (c.put_back->unseen)
            w.null();
        else
            write_frame(w, c.put_back->by);
        w.member("after_ns", c.put_back->after_ns).member("count", c.put_back->count).end_object();
    } else {
        w.null();
    }
    w.end_object();
}

const char* start_key(ProcessStart how) {
    switch (how) {
    case ProcessStart::Command: return "command";
    case ProcessStart::Fork: return "fork";
    case ProcessStart::Vfork: return "vfork";
    case ProcessStart::Clone: return "clone";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "";
}

const char* detach_key(Detach why) {
    switch (why) {
    case Detach::SetId: return "set_id";
    case Detach::OwnTracer: return "own_tracer";
    case Detach::Untraced: return "untraced";
    case Detach::OtherClass: return "other_class";
    }
    return "";
}

// The caller must have checked that detached is set: it is dereferenced here without a test, and
// text_report skips the processes where it is empty.
std::string detach_text(const ProcessRecord& p) {
    switch (*p.detached) {
    case Detach::SetId:
        return "left untraced at its exec of a set-user-ID or set-group-ID program, which limwatch may not trace "
               "with that privilege";
    case Detach::OwnTracer:
        return "left untraced when process " + std::to_string(p.detached_for) +
               " began to trace it (a process has one tracer)";
    case Detach::Untraced: return "left untraced when it made a thread that no tracer may follow (CLONE_UNTRACED)";
    case Detach::OtherClass: return "left untraced at its exec of a program of a class this build cannot trace";
    }
    return {};
}

const char* class_name(ElfClass c) { return c == ElfClass::Elf64 ? "x86_64" : "i386"; }

void write_process(measure::json::Writer& w, const ProcessRecord& p) {
    w.begin_object().member("parent", p.parent).member("start", start_key(p.how)).key("parent_command");
    // A process started as the command itself has no watched parent whose command could be given,
    // so the member is null.
    if (p.how == ProcessStart::Command)
        w.null();
    else
        write_strings(w, p.parent_argv);
    w.key("execs").begin_array();
    // The order must stay that of the record, because the "exec" of a change counts into this
    // array.
    for (const ExecRecord& e : p.execs) {
        w.begin_object().key("argv");
        write_strings(w, e.argv);
        w.member("file", e.file).member("class", class_name(e.elf_class)).member("time_ns", e.time_ns).end_object();
    }
    w.end_array().key("exit");
    // No status means no end was recorded for the process, which is written as null and so differs
    // from an exit with status 0.
    if (!p.status) {
        w.null();
    } else {
        // This is a raw wait status, not an exit code: on Linux 256 decodes to exit status 1, and
        // 11 to death by signal 11. Only one of the two members is written.
        const int s = *p.status;
        w.begin_object();
        if (WIFSIGNALED(s))
            w.member("signal", WTERMSIG(s));
        else
            w.member("status", WEXITSTATUS(s));
        w.end_object();
    }
    w.key("detached");
    if (p.detached) {
        w.begin_object().member("why", detach_key(*p.detached)).key("tracer");
        // The tracer's pid has a meaning for this one reason only; the others write null.
        if (*p.detached == Detach::OwnTracer)
            w.number(p.detached_for);
        else
            w.null();
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
}

}  // namespace

// Gives a time in us, ms or s. Each limit lies half a step below the next unit, so rounding never
// yields "1000 us": 999,499 ns gives "999 us", while 999,500 ns gives "1 ms". Below 500 ns the
// result is "0 us".
std::string duration_text(std::uint64_t ns) {
    // One decimal below ten of a unit, none above; ".0" is not written.
    const auto tenths = [](double value, const char* unit) {
        char text[32];
        (void)std::snprintf(text, sizeof text, value < 9.95 ? "%.1f %s" : "%.0f %s", value, unit);
        std::string t = text;
        // The blank in the pattern ties it to the end of the number, and erasing two characters
        // keeps that blank: "2.0 s" becomes "2 s", and "2.5 s" is untouched.
        if (const std::size_t zero = t.find(".0 "); zero != std::string::npos) t.erase(zero, 2);
        return t;
    };
    if (ns < 999'500) return std::to_string((ns + 500) / 1000) + " us";
    if (ns < 999'500'000) return tenths(static_cast<double>(ns) / 1e6, "ms");
    return tenths(static_cast<double>(ns) / 1e9, "s");
}

// Copies the frames worth showing, innermost first. The chain ends with main where main is on it,
// so the start-up frames that called main are dropped: with main at index 1, two frames remain.
// Without main or a matching thread frame the whole chain is returned.
std::vector<Frame> shown_frames(const Change& c) {
    const std::vector<Frame>& all = c.chain.frames;
    std::size_t end = all.size();
    if (const std::optional<std::size_t> main = main_frame(c.chain)) end = *main + 1;
    // In a thread the chain ends at the frame the context gives as its caller. Lowering the end to
    // i + 1 also stops the loop, so the first match counts.
    for (std::size_t i = 0; i < end; ++i)
        if (c.context.kind == ContextKind::Thread && c.context.caller && all[i] == *c.context.caller) end = i + 1;
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Breaks each line of the text at blanks so that it fits the width, counted in characters and not
// in bytes. Every line put out ends with a newline, even when the last one given had none; empty
// text stays empty.
std::string wrapped(std::string_view text, std::size_t width) {
    std::string out;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(from, end - from);
        const std::size_t indent = line.find_first_not_of(' ');
        // Continuation lines go four columns deeper than their first line, so a line indented by 2
        // continues at 6. An empty or blank line has no indentation to build on and gets none.
        const std::string continuation(indent == std::string_view::npos ? 0 : indent + 4, ' ');
        std::string_view lead;
        // The lead is empty for the first piece and the deeper indentation afterwards, so it has
        // to count towards the width. Each pass removes at least one blank from the line or breaks
        // out, which ends the loop.
        while (columns(lead) + columns(line) > width) {
            // The last blank that leaves the piece within the width, not one
            // of the indentation: a word longer than the width stays whole.
            std::size_t cut = std::string_view::npos;
            // Later blanks overwrite earlier ones, so the last that fits wins. With width 10,
            // "aaaa bbbb cccc" has blanks at 4 and 9; both fit, the cut is at 9, and "cccc"
            // follows on the next line.
            for (std::size_t i = line.find_first_not_of(' '); i < line.size(); ++i)
                if (line[i] == ' ' && columns(lead) + columns(line.substr(0, i)) <= width) cut = i;
            // A word wider than the rest goes on a line of its own.
            if (cut == std::string_view::npos) cut = line.find(' ', line.find_first_not_of(' '));
            // No blank is left, so the remainder is a single word wider than the line; it is
            // written whole after the loop.
            if (cut == std::string_view::npos) break;
            out.append(lead).append(line.substr(0, cut)) += '\n';
            // The blank at the cut goes too, as the line break takes its place.
            line.remove_prefix(cut + 1);
            lead = continuation;
        }
        out.append(lead).append(line) += '\n';
        // Without a final newline this lands past the end of the text, which also ends the loop.
        from = end + 1;
    }
    return out;
}

// Puts the changes first, then the functions that restored what they set, then the processes left
// untraced, and last the totals. The totals line is written in every case, so a run without
// changes still reports something.
std::string text_report(const Report& r) {
    std::string t;
    const Summary& s = r.summary;
    for (std::size_t i = 0; i < s.changes.size(); ++i) append_change(t, r, i);
    if (!s.set_and_put_back.empty()) {
        t += "limwatch: set and put back by the same call of the same function, which are not changes:";
        // All the functions go on one long line, the first after a blank and the rest after
        // commas; the final wrapping breaks it up.
        for (std::size_t i = 0; i < s.set_and_put_back.size(); ++i) {
            const SetAndPutBack& f = s.set_and_put_back[i];
            t += std::string(i == 0 ? " " : ", ") + function_text(f.function) +
                 (f.function.function.empty() ? "" : " in " + base_name(f.function.object)) + " (" +
                 plural(f.count, "time", "times") + ")";
        }
        t += "\n";
    }
    for (const ProcessRecord& p : s.processes) {
        if (!p.detached) continue;
        // The command named is that of the latest exec, or the parent's for a process that never
        // made one.
        const std::vector<std::string>& argv = p.execs.empty() ? p.parent_argv : p.execs.back().argv;
        t += "limwatch: process " + std::to_string(p.pid) + " (" + joined(argv) + "): " + detach_text(p) + "\n";
    }
    // Said in one line of 80 columns: what was watched.
    const std::string watched = plural(s.processes.size(), "process", "processes") + ", " +
                                plural(s.threads, "thread", "threads") + ", " + plural(s.objects, "object", "objects");
    if (s.changes.empty())
        t += "limwatch: no change of the float state in " + watched + "\n";
    else
        t += "limwatch: " + plural(s.changes.size(), "change", "changes") + " of the float state in " + watched + "\n";
    // Wrapping waits until the text is whole, since the helpers add to a line piece by piece and
    // none knows its final length.
    return wrapped(t, kTextWidth);
}

// Builds the document as one object and ends it with a newline. The writer appends to the string
// it was given, so the string is declared first and outlives it, and the newline may be added only
// once the outer object is closed.
std::string json_report(const Report& r) {
    std::string out;
    measure::json::Writer w(out);
    // One set of number forms is passed to every change, so it has to live across the whole loop.
    measure::NumberForms forms;
    const Summary& s = r.summary;
    w.begin_object().member("schema_version", kSchemaVersion).key("command");
    write_strings(w, r.command);
    w.member("status", r.status).member("restore", r.restore);
    w.key("watched").begin_object();
    w.member("processes", s.processes.size()).member("threads", s.threads).member("objects", s.objects).end_object();
    w.key("processes").begin_object();
    for (const ProcessRecord& p : s.processes) {
        // Processes are members keyed by pid, not array elements; the "pid" of a change is the key
        // to look up here.
        w.key(std::to_string(p.pid));
        write_process(w, p);
    }
    w.end_object().key("changes").begin_array();
    for (std::size_t i = 0; i < s.changes.size(); ++i) write_change(w, r, i, forms);
    w.end_array().key("set_and_put_back").begin_array();
    // These entries are kept out of "changes", so a reader counting changes does not count them.
    for (const SetAndPutBack& f : s.set_and_put_back) {
        w.begin_object().key("function");
        write_frame(w, f.function);
        w.member("count", f.count).end_object();
    }
    w.end_array().end_object();
    out += '\n';
    return out;
}

}  // namespace watch
