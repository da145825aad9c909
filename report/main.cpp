// limreport: every limit of every float unit of the process, measured, with
// whether the unit is what the architecture says; for scripts and for
// checking emulators.
#include <getopt.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/float_env.h"
#include "core/sse.h"
#include "core/system_calls.h"
#include "core/x87.h"
#include "measure/limits.h"
#include "measure/probes.h"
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
    "HEX is hexadecimal digits, with or without 0x, up to FFFF.\n"
    "Exit status: 0 every property holds, 2 one differs, 1 a wrong option,\n"
    "3 the output could not be written.\n";

// The text on standard output; where it is not taken, the error named on
// standard error and status 3, for the report, --help and --version alike.
// SIGPIPE keeps the disposition the process was started with: at its
// default a reader that has gone ends the process by it, as it ends any
// filter; ignored, the write fails with EPIPE and is reported so.
[[noreturn]] void write_and_exit(const std::string& text, int status) {
    errno = 0;
    if (!core::sys::write_all(STDOUT_FILENO, text.data(), text.size())) {
        core::sys::report_stream_error("standard output", errno != 0 ? errno : EIO);
        std::exit(kWriteFailed);
    }
    std::exit(status);
}

[[noreturn]] void usage_error(const std::string& why) {
    const std::string text = "limreport: " + why + "\n" + kUsageText;
    (void)core::sys::write_all(STDERR_FILENO, text.data(), text.size());
    std::exit(kUsage);
}

// HEX: hexadecimal digits alone, with or without 0x, and not above
// `largest`; no sign, no blank, nothing after the digits.
std::uint32_t parse_hex(std::string_view text, std::uint32_t largest, const char* option) {
    std::string_view digits = text;
    if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
    std::uint32_t value = 0;
    const std::from_chars_result read = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (digits.empty() || read.ec != std::errc{} || read.ptr != digits.data() + digits.size() || value > largest) {
        char limit[16];
        (void)std::snprintf(limit, sizeof limit, "%X", static_cast<unsigned>(largest));
        usage_error(std::string("--") + option + " takes hexadecimal digits, with or without 0x, up to " + limit +
                    ", not '" + std::string(text) + "'");
    }
    return value;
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
    const auto long_name = [](int value) -> std::string {
        for (const option& o : kOptions)
            if (o.val == value && o.name != nullptr) return std::string("--") + o.name;
        return {};
    };
    Options o;
    opterr = 0;  // the message is ours, with the usage
    // "+": the options end at the first argument that is not one, so that
    // the argument being read is argv[optind] as it was before each call;
    // ":": a missing value is told from an unknown option.
    for (;;) {
        const int at = optind;
        const int c = getopt_long(argc, argv, "+:", kOptions, nullptr);
        if (c == -1) break;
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
        case kHelp: write_and_exit(std::string(kUsageText) + "\n" + kHelpText, kAllHold);
        case kVersion: write_and_exit("limreport " LIMITS_VERSION "\n", kAllHold);
        case ':': usage_error(long_name(optopt) + " needs a value");
        default:
            // A known option given a value it does not take, or an unknown one.
            if (!long_name(optopt).empty()) usage_error(long_name(optopt) + " takes no value");
            usage_error(std::string("unknown option: ") + argv[at]);
        }
    }
    if (optind < argc) usage_error(std::string("no arguments are taken: ") + argv[optind]);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything changes them.
    const core::FloatSetting found = {core::x87::control_word(), core::sse::mxcsr()};
    measure::load_own_setting();
    const Options o = parse(argc, argv);

    using report::SettingOrigin;
    report::Report r;
    r.units.push_back({measure::measure_x87(core::kFloatSetting), SettingOrigin::Programs});
    r.units.push_back({measure::measure_x87(o.x87_given ? o.x87_control : found.x87_control),
                       o.x87_given ? SettingOrigin::Given : SettingOrigin::Found});
    r.units.push_back({measure::measure_sse(o.mxcsr_given ? o.mxcsr : found.mxcsr),
                       o.mxcsr_given ? SettingOrigin::Given : SettingOrigin::Found});
    const measure::Probes probes = measure::measure_probes();
    r.properties = report::judge(r.units[0].limits, probes);

    bool all_hold = true;
    for (const report::Property& p : r.properties) all_hold = all_hold && p.as_architecture;
    write_and_exit(o.json ? report::json_report(r) : report::text_report(r), all_hold ? kAllHold : kOneDiffers);
}
