// The report of a scan, as text and as JSON: pure, from what was found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "watch/code_map.h"
#include "watch/scan_object.h"

namespace watch {

struct ScanReport {
    std::vector<ScannedObject> objects;  // those with a writer or a setter import
    std::uint64_t objects_scanned = 0;
    std::uint64_t code_bytes = 0;
    std::uint64_t changes_at_load = 0;     // objects
    std::uint64_t may_change_at_load = 0;  // objects, that do not change it surely
    std::uint64_t skipped = 0;             // ELF files that are not x86-64 or i386 executables or shared objects
    std::uint64_t unreadable = 0;          // files and folders named on standard error
    double seconds = 0;
};

inline constexpr int kScanSchemaVersion = 1;

std::string scan_text(const ScanReport& r);
std::string scan_json(const ScanReport& r);

// What a write loads into the control bits, where the code shows it
// ("MXCSR: FTZ on, DAZ on"); empty where it does not.
std::string effect_text(WriterKind kind, const WriteEffect& effect);

}  // namespace watch
