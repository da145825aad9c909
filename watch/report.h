// limwatch's report, as text and as one JSON object: pure, for its tests.
#pragma once

#include <string>
#include <vector>

#include "watch/attribution.h"
#include "watch/limits_change.h"
#include "watch/records.h"

namespace watch {

struct ReportedChange {
    Change change;
    Culprit culprit;
    std::vector<std::string> fields;  // field_changes(before, after)
    std::vector<LimitChange> limits;
};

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
