// limreport: every limit of every float unit of the process, measured, with
// whether the unit is what the architecture says; for scripts and for
// checking emulators.
#include <getopt.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/float_env.h"
#include "core/signals.h"
#include "core/sse.h"
#include "core/system_calls.h"
#include "report/measure.h"
#include "report/output.h"
#include "report/properties.h"

namespace {

constexpr int kAllHold = 0;
constexpr int kUsage = 1;
constexpr int kOneDiffers = 2;
constexpr int kWriteFailed = 3;

constexpr char kUsageText[] =
    "Usage: limreport [--json] [--x87-control=HEX] [--mxcsr=HEX]\n"
    "       limreport --help | --version\n";

constexpr char kHelpText[] =
    "Measure the limits of the x87 and SSE float formats on this unit and tell\n"
    "whether the unit is what the architecture says.\n"
    "\n"
    "  --json             one JSON object instead of the table\n"
    "  --x87-control=HEX  measure the x87 under this control word instead of\n"
    "                     the one found at start\n"
    "  --mxcsr=HEX        measure SSE under this MXCSR instead of the one found\n"
    "  --help, --version  this text; the version\n"
    "\n"
    "Exit status: 0 every property holds, 2 one differs, 1 a wrong option,\n"
    "3 the output could not be written.\n";

bool write_out(const std::string& text) { return core::sys::write_all(STDOUT_FILENO, text.data(), text.size()); }

[[noreturn]] void usage_error(const std::string& why) {
    const std::string text = "limreport: " + why + "\n" + kUsageText;
    (void)core::sys::write_all(STDERR_FILENO, text.data(), text.size());
    std::exit(kUsage);
}

std::uint32_t parse_hex(const char* text, std::uint32_t largest, const char* option) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    if (*text == '\0' || *text == '-' || *end != '\0' || value > largest) {
        char limit[16];
        (void)std::snprintf(limit, sizeof limit, "0x%X", static_cast<unsigned>(largest));
        usage_error(std::string("--") + option + " takes a hexadecimal number up to " + limit + ", not '" + text + "'");
    }
    return static_cast<std::uint32_t>(value);
}

struct Options {
    bool json = false;
    bool x87_given = false;
    std::uint16_t x87_control = 0;
    bool mxcsr_given = false;
    std::uint32_t mxcsr = 0;
};

Options parse(int argc, char** argv) {
    enum : int { kJson = 1, kX87, kMxcsr, kHelp, kVersion };
    static const option kOptions[] = {
        {"json", no_argument, nullptr, kJson},         {"x87-control", required_argument, nullptr, kX87},
        {"mxcsr", required_argument, nullptr, kMxcsr}, {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},   {nullptr, 0, nullptr, 0},
    };
    Options o;
    opterr = 0;  // the message is ours, with the usage
    for (int c = 0; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
        switch (c) {
        case kJson: o.json = true; break;
        case kX87:
            o.x87_given = true;
            o.x87_control = static_cast<std::uint16_t>(parse_hex(optarg, 0xFFFF, "x87-control"));
            break;
        case kMxcsr:
            o.mxcsr_given = true;
            o.mxcsr = parse_hex(optarg, core::sse::kDefinedBits, "mxcsr");
            break;
        case kHelp: std::exit(write_out(std::string(kUsageText) + "\n" + kHelpText) ? kAllHold : kWriteFailed);
        case kVersion: std::exit(write_out("limreport " LIMITS_VERSION "\n") ? kAllHold : kWriteFailed);
        default: usage_error(std::string("unknown option or missing value: ") + argv[optind - 1]);
        }
    }
    if (optind < argc) usage_error(std::string("no arguments are taken: ") + argv[optind]);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything changes them.
    const report::FoundSettings found = report::read_found_settings();
    report::load_default_settings();
    const Options o = parse(argc, argv);
    // A reader that goes away must make the write fail, not end the process
    // unannounced.
    core::signals::fail_writes_to_broken_pipes();

    using report::SettingOrigin;
    report::Report r;
    r.units.push_back({report::measure_x87(core::kFloatSetting), SettingOrigin::Programs});
    r.units.push_back({report::measure_x87(o.x87_given ? o.x87_control : found.x87_control),
                       o.x87_given ? SettingOrigin::Given : SettingOrigin::Found});
    r.units.push_back({report::measure_sse(o.mxcsr_given ? o.mxcsr : found.mxcsr),
                       o.mxcsr_given ? SettingOrigin::Given : SettingOrigin::Found});
    const report::Probes probes = report::measure_probes();
    r.properties = report::judge(r.units[0].limits, probes);

    errno = 0;
    if (!write_out(o.json ? report::json_report(r) : report::text_report(r))) {
        core::sys::report_stream_error("standard output", errno != 0 ? errno : EIO);
        return kWriteFailed;
    }
    for (const report::Property& p : r.properties)
        if (!p.as_architecture) return kOneDiffers;
    return kAllHold;
}
