/*
 * Turns the finished result of a scan into two outputs, lines of text for a reader and a JSON
 * document for programs, without changing what it is given. Both go object by object and function
 * by function down to the single writing instruction, and both describe a write with the same
 * helper, so the two agree on what it does. That helper works from two masks: a bit set in keep
 * stays as it was, and a bit clear in keep takes its value from set. Text is built by appending to
 * one string, JSON by calls that must follow its nesting.
 */
#include "watch/scan_report.h"

#include <cstdio>

#include "measure/fields.h"
#include "measure/json.h"
#include "measure/unit.h"
#include "watch/writer_analysis.h"

namespace watch {
namespace {

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The separator goes in only once something has been written, so an empty list gives an empty
// string and there is none at the end. Parts "a" and "b" with ", " give "a, b".
std::string joined(const std::vector<std::string>& parts, const char* between) {
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : between) + p;
    return s;
}

// The fields of the control bits that the write gives a value, as every
// report names them (the table of the register's fields; the x87's
// infinity control, which the 387 and later ignore, aside, as limreport
// leaves it).
std::vector<std::string> fields_set(measure::Unit unit, std::uint32_t keep, std::uint32_t set) {
    // A field counts as given only if none of its bits is kept; one kept bit leaves its final
    // value unknown.
    const auto given = [&](std::uint32_t mask) { return (keep & mask) == 0; };
    const std::uint32_t masks = measure::masks_of(unit).mask();
    std::vector<std::string> parts;
    std::vector<std::string> masked;
    std::vector<std::string> unmasked;
    std::uint32_t wide_fields = 0;  // the fields of several bits
    bool given_in_part = false;     // one of them given only some of its bits
    for (const core::Field& f : measure::fields_of(unit)) {
        const std::uint32_t mask = f.bits.mask();
        if (unit == measure::Unit::X87 && mask == core::x87::kInfinityControl.bits.mask()) continue;
        // Exception masks are gathered apart from the other fields, so that they can be reported
        // as one or two groups after the loop. One that is kept is in neither group.
        if ((mask & masks) != 0) {
            if (given(mask)) (f.bits.in(set) != 0 ? masked : unmasked).emplace_back(f.name);
            continue;
        }
        // Notes a field of which some bits are given and some kept. With a field at 0x0C00 and
        // keep clear there only at 0x0400, keep & mask is 0x0800: neither zero nor the whole mask,
        // so it is given in part. It gets no value by name below, only the line of raw bits at the
        // end.
        if (f.bits.width > 1) {
            wide_fields |= mask;
            given_in_part = given_in_part || (!given(mask) && (keep & mask) != mask);
        }
        if (given(mask)) parts.push_back(std::string(f.name) + " " + f.word_in(set));
    }
    // The short form needs the full count, so it appears only when the write gives every mask the
    // same value. With some masks kept, the ones given are listed by name.
    if (masked.size() == core::kMaskedExceptions)
        parts.emplace_back("every exception masked");
    else if (!masked.empty())
        parts.push_back("masked: " + joined(masked, " "));
    if (unmasked.size() == core::kMaskedExceptions)
        parts.emplace_back("every exception unmasked");
    else if (!unmasked.empty())
        parts.push_back("unmasked: " + joined(unmasked, " "));
    // The hexadecimal line covers the wide fields together: first the bits given, then all the
    // bits of those fields, then the values given.
    if (given_in_part)
        parts.push_back("bits " + measure::register_hex(~keep & wide_fields) + " of " +
                        measure::register_hex(wide_fields) + " set to " +
                        measure::register_hex(set & ~keep & wide_fields));
    return parts;
}

// A load of an earlier save is described by where that save was made, in preference to its masks.
// Zero in loads_save_from means no such save, and an empty effect leaves the parentheses out.
std::string writer_line(const Writer& w) {
    std::string line = std::string(writer_mnemonic(w.kind)) + " at " + address_text(w.address);
    std::string effect;
    if (w.loads_save_from != 0)
        effect = "puts back what was saved at " + address_text(w.loads_save_from);
    else
        effect = effect_text(w.kind, w.effect);
    return effect.empty() ? line : line + " (" + effect + ")";
}

std::string function_name(const ScannedFunction& f) {
    return f.name.empty() ? "the function at " + address_text(f.start) : f.name;
}

// Looks through all the writers before choosing, since one function may write both registers by
// different instructions. MXCSR is what remains when no writer touches the x87 control word.
std::string state_of(const ScannedFunction& f) {
    bool x87 = false;
    bool mxcsr = false;
    for (const Writer& w : f.writers) {
        x87 = x87 || writes_x87_control(w.kind);
        mxcsr = mxcsr || writes_mxcsr(w.kind);
    }
    return x87 && mxcsr ? "the x87 control word and MXCSR" : x87 ? "the x87 control word" : "MXCSR";
}

std::string lasting_text(const ScannedFunction& f) {
    switch (f.lasting) {
    case Lasting::None: return "saves and restores " + state_of(f);
    case Lasting::Unknown: return "may leave a change (what it loads is not in its code)";
    case Lasting::Change: return "leaves a change";
    }
    return {};
}

// These words are values in the JSON output, so changing one changes what its readers must match.
const char* lasting_name(Lasting l) {
    switch (l) {
    case Lasting::None: return "none";
    case Lasting::Unknown: return "unknown";
    case Lasting::Change: return "change";
    }
    return "";
}

std::string writers_text(const ScannedFunction& f) {
    std::vector<std::string> parts;
    for (const Writer& w : f.writers) parts.push_back(writer_line(w));
    return joined(parts, ", ");
}

void object_text(const ScannedObject& o, std::string& t) {
    t += o.path;
    if (!o.other_names.empty()) t += " (also " + joined(o.other_names, ", ") + ")";
    t += o.elf_class == ElfClass::Elf32 ? ": i386\n" : ": x86-64\n";
    bool any_at_load = false;
    // A first pass decides whether the heading is needed, so that no heading stands above an empty
    // list.
    for (const ScannedFunction& f : o.functions) any_at_load = any_at_load || f.at_load;
    if (any_at_load) {
        t += "  runs at load:\n";
        for (const ScannedFunction& f : o.functions) {
            if (!f.at_load) continue;
            // load_path ends with the function itself, so the reversed walk skips one element. A
            // path of init, a, f prints for f "called from a <- init". The size test also keeps
            // that skip within an empty path.
            t += "    " + function_name(f);
            // Its callers, the nearest first, back to the init function.
            if (f.load_path.size() <= 1)
                t += ", an init function";
            else
                t += ", called from " + joined({f.load_path.rbegin() + 1, f.load_path.rend()}, " <- ") +
                     " (an init function)";
            t += ": " + writers_text(f) + ": " + lasting_text(f) + "\n";
        }
        if (o.fast_math_at_load)
            t += "    the compiler's fast-math start-up code (-ffast-math, -Ofast): rebuild the object without them, "
                 "or with GCC 13 or later add -mno-daz-ftz\n";
    }
    bool any_called = false;
    // The rest of the functions. One that runs at load is listed only above, even if it is
    // exported too.
    for (const ScannedFunction& f : o.functions) any_called = any_called || !f.at_load;
    if (any_called) {
        t += "  can run when called:\n";
        for (const ScannedFunction& f : o.functions) {
            if (f.at_load) continue;
            t += "    " + function_name(f) + (f.exported ? " (exported): " : " (not exported): ") + writers_text(f) +
                 ": " + lasting_text(f) + "\n";
        }
    }
    if (!o.setter_imports.empty()) t += "  calls the C library's setters: " + joined(o.setter_imports, ", ") + "\n";
    if (!o.error.empty()) t += "  its names and init functions could not be read: " + o.error + "\n";
}

// Decimal megabytes, of 1,000,000 bytes: 2,340,000 gives "2.3 MB". The largest 64-bit count still
// fits in the buffer.
std::string megabytes(std::uint64_t bytes) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

std::string seconds(double s) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

// Writes exactly one value, null or an object, because the caller has just written the key it
// belongs to.
void json_effect(measure::json::Writer& j, const Writer& w) {
    if (!w.effect.known) {
        j.null();
        return;
    }
    const bool mxcsr = w.kind == WriterKind::Ldmxcsr;
    j.begin_object()
        .member("state", mxcsr ? "mxcsr" : "x87_control")
        .member("keep", measure::register_hex(w.effect.keep))
        .member("set", measure::register_hex(w.effect.set))
        .member("text", effect_text(w.kind, w.effect))
        .end_object();
}

// Keys are always present, with null where there is nothing to tell, so a reader can count on the
// same shape for each function. load_path keeps its stored order here, the reverse of the text
// report's.
void json_function(measure::json::Writer& j, const ScannedFunction& f) {
    j.begin_object().key("function");
    if (f.name.empty())
        j.null();
    else
        j.string(f.name);
    j.member("address", address_text(f.start)).member("exported", f.exported).member("at_load", f.at_load);
    j.key("load_path").begin_array();
    for (const std::string& step : f.load_path) j.string(step);
    j.end_array();
    j.member("lasting", lasting_name(f.lasting)).key("writers").begin_array();
    for (const Writer& w : f.writers) {
        j.begin_object().member("instruction", writer_mnemonic(w.kind)).member("address", address_text(w.address));
        j.member("restores_own_save", w.restores_own_save).key("puts_back_save_at");
        if (w.loads_save_from != 0)
            j.string(address_text(w.loads_save_from));
        else
            j.null();
        j.member("fast_math_start", w.fast_math_start).key("effect");
        json_effect(j, w);
        j.end_object();
    }
    j.end_array().end_object();
}

}  // namespace

// Gives an empty string for a write whose value is not known and for the two instructions that
// restore a whole saved area; callers take that as nothing to say.
std::string effect_text(WriterKind kind, const WriteEffect& e) {
    if (!e.known || kind == WriterKind::Fxrstor || kind == WriterKind::Xrstor) return {};
    const bool mxcsr = kind == WriterKind::Ldmxcsr;
    const std::uint32_t control = mxcsr ? kMxcsrControlBits : kX87ControlBits;
    const std::string state = mxcsr ? "MXCSR" : "x87 control word";
    // Must come before the fields are listed: a write that puts back the old value is told as
    // such, not as a set of changes.
    if (writes_what_was_there(kind, e)) return state + " as it was";
    const std::vector<std::string> parts = fields_set(mxcsr ? measure::Unit::Sse : measure::Unit::X87, e.keep, e.set);
    // The whole value is shown only when no control bit is kept, for otherwise part of it is
    // unknown. With keep 0xFFFF7FBF and set 0x8040 for MXCSR, only bits 15 and 6 are given, so
    // just those two fields are named.
    if ((e.keep & control) == 0)
        return state + " = " + measure::register_hex(e.set & 0xFFFFU) + ": " + joined(parts, ", ");
    return state + ": " + joined(parts, ", ");
}

std::string scan_text(const ScanReport& r) {
    std::string t;
    for (const ScannedObject& o : r.objects) object_text(o, t);
    // The verb agrees with the count: "1 changes" but "0 change" or "3 change". This count is
    // printed even at zero; the three after it only when they are not.
    t += "limwatch: " + plural(r.objects_scanned, "object", "objects") + " scanned, " + megabytes(r.code_bytes) +
         " of code, " + std::to_string(r.changes_at_load) + (r.changes_at_load == 1 ? " changes" : " change") +
         " the float state at load";
    if (r.may_change_at_load != 0) t += ", " + std::to_string(r.may_change_at_load) + " may";
    if (r.skipped != 0) t += ", " + plural(r.skipped, "ELF file", "ELF files") + " of other machines or kinds skipped";
    if (r.unreadable != 0) t += ", " + plural(r.unreadable, "path", "paths") + " could not be read";
    return t + ", " + seconds(r.seconds) + "\n";
}

std::string scan_json(const ScanReport& r) {
    std::string out;
    // The writer fills out by reference, so out is declared first and is complete only after the
    // last end_object.
    measure::json::Writer j(out);
    j.begin_object().member("schema_version", kScanSchemaVersion).key("objects").begin_array();
    for (const ScannedObject& o : r.objects) {
        j.begin_object().member("path", o.path).key("other_names").begin_array();
        for (const std::string& n : o.other_names) j.string(n);
        j.end_array().member("class", o.elf_class == ElfClass::Elf32 ? "i386" : "x86-64").key("build_id");
        if (o.build_id.empty())
            j.null();
        else
            j.string(o.build_id);
        j.member("code_bytes", o.code_bytes).member("changes_at_load", o.changes_at_load);
        j.member("may_change_at_load", o.may_change_at_load);
        j.member("fast_math_start_at_load", o.fast_math_at_load).key("functions").begin_array();
        for (const ScannedFunction& f : o.functions) json_function(j, f);
        j.end_array().key("setter_imports").begin_array();
        for (const std::string& s : o.setter_imports) j.string(s);
        j.end_array().key("error");
        if (o.error.empty())
            j.null();
        else
            j.string(o.error);
        j.end_object();
    }
    // The time is formatted here to three decimals, 1.5 as 1.500, and handed over as raw text, so
    // what is printed must itself be a JSON number.
    char time[32];
    (void)std::snprintf(time, sizeof time, "%.3f", r.seconds);
    j.end_array()
        .member("objects_scanned", r.objects_scanned)
        .member("code_bytes", r.code_bytes)
        .member("objects_changing_at_load", r.changes_at_load)
        .member("objects_that_may_change_at_load", r.may_change_at_load)
        .member("skipped", r.skipped)
        .member("unreadable", r.unreadable)
        .key("seconds")
        .raw(time)
        .end_object();
    return out + "\n";
}

}  // namespace watch
