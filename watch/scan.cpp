/*
 * Runs a scan from its command line to its exit status. The arguments become an Options, the
 * output file is opened, the PATHs are walked to a list of files, and map_code maps those files,
 * calling back so that files with something to report are examined as their maps arrive. The
 * results are then tallied in file order, errors go to standard error, and the report is written
 * as text or JSON. The vectors of paths, sizes, maps and examined objects share one index, that of
 * walked.files. A wrong option ends the process inside parse, before any file is opened.
 */
#include "watch/scan.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/system_calls.h"
#include "watch/code_map.h"
#include "watch/scan_object.h"
#include "watch/scan_report.h"
#include "watch/scan_walk.h"

namespace watch {
namespace {

// As limreport's: the scan done, a wrong option, a path that could not be
// read (the report covers the rest), the report not written.
constexpr int kScanned = 0;
constexpr int kUsage = 1;
constexpr int kSomeUnreadable = 2;
constexpr int kWriteFailed = 3;

constexpr char kUsageText[] =
    "Usage: limwatch --scan [--json] [--output=FILE] [--error-exitcode=N] PATH...\n"
    "       limwatch --scan --help | --version\n";

// The exit statuses in the last paragraph repeat the constants above; change them together.
constexpr char kHelpText[] =
    "Read each ELF object in PATH (a file, or a folder walked without following\n"
    "symbolic links) and say which change the float state (the x87 control\n"
    "word, MXCSR's control bits) when loaded, which can when called, and which\n"
    "import the C library's setters. Nothing is loaded or run.\n"
    "\n"
    "  --json              one JSON object instead of the text\n"
    "  --output=FILE       the report into FILE instead of standard output\n"
    "  --error-exitcode=N  exit N (1-255) when an object changes the state at load\n"
    "  --help, --version   this text; the version\n"
    "\n"
    "Exit status: 0 scanned, N as asked, 2 a path could not be read (named on\n"
    "standard error; the report covers the rest), 1 a wrong option, 3 the\n"
    "report could not be written.\n";

bool write_text(int fd, std::string_view text) { return core::sys::write_all(fd, text.data(), text.size()); }

// The text on `fd`; where it is not taken, the error named on standard
// error, and status 3.
int write_report(int fd, const char* name, const std::string& text, int status) {
    // Cleared so that a failure which sets no errno is reported as EIO below, not as some earlier
    // call's error.
    errno = 0;
    if (write_text(fd, text)) return status;
    const int error = errno != 0 ? errno : EIO;
    (void)write_text(STDERR_FILENO, std::string("limwatch: ") + name + ": " + std::strerror(error) + "\n");
    return kWriteFailed;
}

// Since this does not return, the cases in parse that end with it need no break.
[[noreturn]] void usage_error(const std::string& why) {
    (void)write_text(STDERR_FILENO, "limwatch: " + why + " (limwatch --scan --help shows the usage)\n");
    std::exit(kUsage);
}

struct Options {
    bool json = false;
    const char* output = nullptr;
    // 0 means the option was not given; parse_exit_code refuses 0, so the two cannot be confused.
    int error_exitcode = 0;
    std::vector<std::string> paths;
};

int parse_exit_code(const char* text) {
    const std::string_view s = text;
    int n = -1;
    const std::from_chars_result read = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be the number: "12x" stops at the x and is refused, as are "", "+5" and
    // "300". The top is 255 because an exit status keeps eight bits, and 256 would reach the shell
    // as 0.
    if (s.empty() || read.ec != std::errc{} || read.ptr != s.data() + s.size() || n < 1 || n > 255)
        usage_error("--error-exitcode takes a number from 1 to 255, not '" + std::string(s) + "'");
    return n;
}

Options parse(int argc, char** argv) {
    // Starts at 1, since getopt_long leaves optopt at 0 for an unknown long option; these values
    // also stay clear of printable letters, which optopt holds for an unknown short one.
    enum : int { kJson = 1, kOutput, kErrorExitcode, kHelp, kVersion };
    static const option kOptions[] = {
        {"json", no_argument, nullptr, kJson},
        {"output", required_argument, nullptr, kOutput},
        {"error-exitcode", required_argument, nullptr, kErrorExitcode},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    const auto long_name = [](int value) -> std::string {
        // The closing entry has a null name and value 0, so the name is tested before it is used:
        // an optopt of 0 gives the empty string.
        for (const option& o : kOptions)
            if (o.val == value && o.name != nullptr) return std::string("--") + o.name;
        return {};
    };
    Options o;
    opterr = 0;  // the message is ours
    // argv[0] is "--scan", so reading starts after it.
    optind = 1;
    // ":": a missing value is told from an unknown option. The options may
    // come among the PATHs; "--" ends them.
    for (;;) {
        const int at = optind;
        const int c = getopt_long(argc, argv, ":", kOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        case kJson: o.json = true; break;
        case kOutput: o.output = optarg; break;
        case kErrorExitcode: o.error_exitcode = parse_exit_code(optarg); break;
        // Help and version act as soon as they are met: later arguments are not looked at, and a
        // failed write still exits with 3.
        case kHelp:
            std::exit(write_report(STDOUT_FILENO, "standard output", std::string(kUsageText) + "\n" + kHelpText, 0));
        case kVersion: std::exit(write_report(STDOUT_FILENO, "standard output", "limwatch " LIMITS_VERSION "\n", 0));
        case ':': usage_error(long_name(optopt) + " needs a value");
        default:
            // A known name here means a value was given to an option that has none, as in
            // --json=1.
            if (!long_name(optopt).empty()) usage_error(long_name(optopt) + " takes no value");
            usage_error(std::string("unknown option: ") + argv[at]);
        }
    }
    // getopt_long has moved the PATHs behind the options by now: "lib --json bin" leaves lib and
    // bin from optind on.
    o.paths.assign(argv + optind, argv + argc);
    if (o.paths.empty()) usage_error("no PATH given");
    return o;
}

}  // namespace

int scan_main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    int output = STDOUT_FILENO;
    const char* output_name = "standard output";
    if (o.output != nullptr) {
        // Opened before the walk, so a file that cannot be written ends the run before the long
        // work. An existing file is emptied here.
        output = open(o.output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (output < 0) {
            (void)write_text(STDERR_FILENO, std::string("limwatch: ") + o.output + ": " + std::strerror(errno) + "\n");
            return kWriteFailed;
        }
        output_name = o.output;
    }

    const auto started = std::chrono::steady_clock::now();
    const WalkResult walked = walk(o.paths);
    std::vector<std::string> paths;
    std::vector<std::uint64_t> sizes;
    paths.reserve(walked.files.size());
    sizes.reserve(walked.files.size());
    for (const ScanFile& f : walked.files) {
        paths.push_back(f.path);
        sizes.push_back(f.size);
    }
    // What is said of each object with a writer or a setter import, made
    // as soon as its map is (reading what its init functions reach is the
    // most of a scan from the cache), side by side with the other maps.
    std::vector<std::optional<ScannedObject>> examined(paths.size());
    // Each call fills the slot of its own index in a vector already at full size, so calls running
    // side by side do not touch the same element.
    const MapDone examine_object = [&](std::size_t i, const MapResult& m) {
        if (m.map && (!m.map->writers.empty() || !m.map->setter_imports.empty()))
            examined[i] = examine(walked.files[i], *m.map);
    };
    const std::vector<MapResult> maps = map_code(paths, MapOptions{}, sizes, examine_object);

    ScanReport r;
    r.unreadable = walked.unreadable.size();
    std::string errors;
    for (const std::string& line : walked.unreadable) errors += "limwatch: " + line + "\n";
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const MapResult& m = maps[i];
        if (!m.map) {
            // Skipped objects leave the exit status alone, while unreadable files raise it to 2; a
            // file with another problem is neither counted nor named.
            if (m.problem == MapProblem::NotX86Object) ++r.skipped;
            if (m.problem == MapProblem::Unreadable) {
                errors += "limwatch: " + paths[i] + ": " + m.error + "\n";
                ++r.unreadable;
            }
            continue;
        }
        ++r.objects_scanned;
        r.code_bytes += m.map->code_bytes;
        // An object without writers or setter imports counts in the totals above but gets no
        // entry. The slot is moved from, and is not read again.
        if (examined[i]) r.objects.push_back(std::move(*examined[i]));
    }
    for (const ScannedObject& object : r.objects) {
        // Each object counts once, the certain change first: one with both flags adds to
        // changes_at_load alone.
        if (object.changes_at_load)
            ++r.changes_at_load;
        else if (object.may_change_at_load)
            ++r.may_change_at_load;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    (void)write_text(STDERR_FILENO, errors);

    int status = r.unreadable != 0 ? kSomeUnreadable : kScanned;
    // The status asked for outranks 2: with --error-exitcode=9, one unreadable path and one object
    // that changes the state give 9. Objects that only may change it do not count here.
    if (o.error_exitcode != 0 && r.changes_at_load != 0) status = o.error_exitcode;
    status = write_report(output, output_name, o.json ? scan_json(r) : scan_text(r), status);
    // A write error may surface only at close, so its result is checked too. The file is closed
    // even after a failed write, but the failure is then not reported twice.
    if (output != STDOUT_FILENO && close(output) != 0 && status != kWriteFailed) {
        (void)write_text(STDERR_FILENO, std::string("limwatch: ") + output_name + ": " + std::strerror(errno) + "\n");
        status = kWriteFailed;
    }
    return status;
}

}  // namespace watch
