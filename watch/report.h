// limwatch's report, as text and as one JSON object: pure, for its tests.
#pragma once

#include <string>
#include <vector>

#include "measure/differences.h"
#include "measure/fields.h"
#include "watch/attribution.h"
#include "watch/float_state.h"
#include "watch/records.h"

namespace watch {

// A state as measure/ takes it.
inline core::FloatSetting setting_of(FloatState state) { return {state.x87_control, state.mxcsr}; }

struct ReportedChange {
    Change change;
    Culprit culprit;
    std::vector<measure::FieldChange> fields;      // measure::field_changes(before, after)
    std::vector<measure::LimitDifference> limits;  // measure::differing under before and after
};

// The JSON's schema: raised when a key is removed or renamed or its meaning
// changes; keys may be added without it. Version 1 is that of the reports
// that had no schema_version.
inline constexpr int kSchemaVersion = 2;

struct NotWatched {
    long pid = 0;
    std::string command;
    std::string reason;
};

struct Report {
    std::vector<std::string> command;
    int status = 0;
    bool restore = false;
    std::vector<WatchedProcess> processes;
    std::vector<ReportedChange> changes;
    std::vector<NotWatched> not_watched;
    int unreadable_records = 0;
};

std::string text_report(const Report& r);
std::string json_report(const Report& r);

}  // namespace watch
