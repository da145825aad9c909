// limwatch's report of a run, as text for a reader and as one JSON object
// for a script: pure, from the record's summary and the limits measured
// under each change's states, said in measure/'s words as limreport says
// them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "measure/differences.h"
#include "watch/changes.h"

namespace watch {

// The JSON's schema: raised when a key is removed or renamed or its meaning
// changes; keys may be added without it.
inline constexpr int kSchemaVersion = 2;

struct Report {
    std::vector<std::string> command;
    int status = 0;  // limwatch's own exit status
    bool restore = false;
    Summary summary;
    // For each of summary.changes: the limits that differ between its
    // states, measured.
    std::vector<std::vector<measure::LimitDifference>> limits;
};

// The text's lines are wrapped at blanks to this width, each continuation
// indented four columns beyond its line.
inline constexpr std::size_t kTextWidth = 80;

std::string text_report(const Report& r);
std::string json_report(const Report& r);

// The frames a report shows: from the writer out to main, or to a thread's
// start routine, or the whole chain where it has neither.
std::vector<Frame> shown_frames(const Change& c);

// `text`'s lines wrapped at blanks within `width` columns where they can
// be (a word wider than that stays whole), each continuation indented four
// columns beyond the line's own indentation.
std::string wrapped(std::string_view text, std::size_t width);

// "2 ms", "350 us", "1.5 s".
std::string duration_text(std::uint64_t ns);

}  // namespace watch
