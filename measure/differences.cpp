/*
 * Pairs two sets of measured limits and turns what differs into lines of text or JSON objects.
 * Both forms of differing keep the pairs that same_limit tells apart, and return them as one list.
 * difference_lines goes through such a list in order and gathers the entries of one unit whose
 * walks stop, or start, ending, for group_line to say together; write_difference writes a single
 * entry. The groups hold pointers into the caller's list, and nothing is kept between calls.
 */
#include "measure/differences.h"

#include <algorithm>
#include <cstddef>

#include "measure/limit_words.h"

namespace measure {
namespace {

const char* format_name(core::FloatKind kind) { return core::format_of(kind).name; }

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string s;
    for (const std::string& part : parts) s += (s.empty() ? "" : separator) + part;
    return s;
}

// Which side of a difference does not end: the walk stops ending, or
// starts to; or neither.
enum class Ending : std::uint8_t { Both, StopsEnding, StartsEnding };
// The after side is asked first, so a pair where neither side ends would count as StopsEnding.
// differing yields no such pair, as same_limit takes two limits that do not end as equal.
Ending ending_of(const LimitDifference& d) {
    if (d.after.end == LimitEnd::DoesNotEnd) return Ending::StopsEnding;
    if (d.before.end == LimitEnd::DoesNotEnd) return Ending::StartsEnding;
    return Ending::Both;
}

// The differences of one unit and one Ending, in order, in one line. Where
// they are every limit of a list of formats, format by format, the line
// names the limits, then the formats, and gives each format's values;
// otherwise it names each "format limit".
std::string group_line(const std::vector<const LimitDifference*>& group) {
    // The first entry speaks for the whole group: difference_lines gathers several only where they
    // share an Ending other than Both, so false here means StartsEnding.
    const bool stops = ending_of(*group.front()) == Ending::StopsEnding;
    std::vector<std::string> values;  // the side that ends, of each
    std::vector<core::FloatKind> formats;
    std::vector<LimitId> limits;
    for (const LimitDifference* d : group) {
        values.push_back(limit_text(stops ? d->before : d->after));
        if (std::find(formats.begin(), formats.end(), d->format) == formats.end()) formats.push_back(d->format);
        if (std::find(limits.begin(), limits.end(), d->limit) == limits.end()) limits.push_back(d->limit);
    }
    // The count alone is not enough, because the values are cut into runs by position below: with
    // n limits, entry i must be format i / n and limit i % n. Two limits of single and one of
    // double are 3 entries against 2 * 2, so each is named by itself.
    bool product = group.size() == formats.size() * limits.size();
    for (std::size_t i = 0; product && i < group.size(); ++i)
        product = group[i]->format == formats[i / limits.size()] && group[i]->limit == limits[i % limits.size()];

    std::vector<std::string> names;
    std::string what;  // the limits named
    std::string ends;  // their values
    if (product) {
        std::vector<std::string> labels;
        labels.reserve(limits.size());
        for (const LimitId id : limits) labels.emplace_back(limit_name(id).label);
        std::vector<std::string> per_format;
        for (std::size_t f = 0; f < formats.size(); ++f) {
            names.emplace_back(format_name(formats[f]));
            // Format f owns the n values from f * n on: with two limits, the third format takes
            // values 4 and 5.
            const auto first = values.begin() + static_cast<std::ptrdiff_t>(f * limits.size());
            per_format.push_back(
                joined(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(limits.size())), ", "));
        }
        what = joined(labels, ", ") + " of " + joined(names, ", ");
        ends = joined(per_format, "; ");
    } else {
        for (const LimitDifference* d : group)
            names.push_back(std::string(format_name(d->format)) + " " + limit_name(d->limit).label);
        what = joined(names, ", ");
        ends = joined(values, ", ");
    }
    return std::string(unit_name(group.front()->unit)) + " " + what + ": " +
           (stops ? ends + " -> does not end" : "does not end -> " + ends);
}

}  // namespace

bool same_limit(const Limit& a, const Limit& b) {
    if (a.end != b.end) return false;
    switch (a.end) {
    case LimitEnd::DoesNotEnd: return true;
    case LimitEnd::Fault: return a.fault == b.fault;
    case LimitEnd::Value: break;
    }
    return same_value(a.value, b.value);
}

std::vector<LimitDifference> differing(const UnitLimits& before, const UnitLimits& after) {
    std::vector<LimitDifference> out;
    // Formats are paired by position and named by the before side, so both lists must be in the
    // same order, as measure_x87 and measure_sse fill them. Formats beyond the shorter list are
    // not compared.
    for (std::size_t i = 0; i < before.formats.size() && i < after.formats.size(); ++i) {
        const FormatLimits& b = before.formats[i];
        const FormatLimits& a = after.formats[i];
        for (const LimitName& n : kLimits)
            if (!same_limit(b[n.id], a[n.id])) out.push_back({before.unit, b.kind, n.id, b[n.id], a[n.id]});
    }
    return out;
}

std::vector<LimitDifference> differing(const StateLimits& before, const StateLimits& after) {
    std::vector<LimitDifference> out = differing(before.x87, after.x87);
    for (const LimitDifference& d : differing(before.sse, after.sse)) out.push_back(d);
    return out;
}

std::vector<std::string> difference_lines(const std::vector<LimitDifference>& differences) {
    std::vector<std::string> lines;
    std::vector<bool> said(differences.size(), false);
    for (std::size_t i = 0; i < differences.size(); ++i) {
        if (said[i]) continue;
        const LimitDifference& d = differences[i];
        const Ending ending = ending_of(d);
        std::vector<const LimitDifference*> group;
        for (std::size_t j = i; j < differences.size(); ++j) {
            // An entry whose Ending is Both stays alone. Another also takes in later entries of
            // its unit and Ending, past unrelated ones: stops, changes, stops gives one line for
            // the first and third, then one for the second.
            const bool one = j == i || (ending != Ending::Both && differences[j].unit == d.unit &&
                                        ending_of(differences[j]) == ending);
            if (!one || said[j]) continue;
            said[j] = true;
            group.push_back(&differences[j]);
        }
        if (group.size() == 1)
            lines.push_back(std::string(unit_name(d.unit)) + " " + format_name(d.format) + " " +
                            limit_name(d.limit).label + ": " + limit_text(d.before) + " -> " + limit_text(d.after));
        else
            lines.push_back(group_line(group));
    }
    return lines;
}

void write_difference(json::Writer& w, const LimitDifference& d, NumberForms& forms) {
    // The object is left open after a key, and the next write_limit supplies that key's value, so
    // the two must stay in this order.
    w.begin_object()
        .member("unit", unit_name(d.unit))
        .member("format", format_name(d.format))
        .member("limit", limit_name(d.limit).key)
        .key("before");
    write_limit(w, d.before, forms);
    w.key("after");
    write_limit(w, d.after, forms);
    w.end_object();
}

}  // namespace measure
