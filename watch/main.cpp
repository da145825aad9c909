// limwatch: run a command under ptrace and report each change of the float
// control state (the x87 control word, MXCSR's control bits) in any of its
// processes and threads: the instruction, its function and object, the call
// that led there, and what the change does to the formats' limits.
#include <fcntl.h>
#include <getopt.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/signals.h"
#include "core/system_calls.h"
#include "measure/limits.h"
#include "watch/change_observer.h"
#include "watch/executable.h"
#include "watch/report.h"
#include "watch/scan.h"
#include "watch/trace.h"

namespace {

// As env and timeout have them.
constexpr int kOwnFailure = 125;
// Taken when the lookup or the exec fails with anything but ENOENT, such as a file without execute
// permission.
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

constexpr char kUsageText[] =
    "Usage: limwatch [--json] [--output=FILE] [--restore] [--error-exitcode=N]\n"
    "                [--] COMMAND [ARG...]\n"
    "       limwatch --scan [--json] [--output=FILE] [--error-exitcode=N] PATH...\n"
    "       limwatch --help | --version\n";

constexpr char kHelpText[] =
    "Run COMMAND under ptrace and report each change of the float state (the\n"
    "x87 control word and MXCSR's control bits) in any of its processes and\n"
    "threads: the instruction, its function and object, the call that led\n"
    "there, and what it does to the formats' limits.\n"
    "\n"
    "  --json              one JSON object instead of the text\n"
    "  --output=FILE       the report into FILE instead of standard error\n"
    "  --restore           writes of the state do not take effect; the program\n"
    "                      goes on with the state it had\n"
    "  --error-exitcode=N  exit with N (1 to 255) where a change was seen\n"
    "  --scan              read the objects in PATH instead, without running\n"
    "                      them, and say which change the state when loaded or\n"
    "                      called (limwatch --scan --help)\n"
    "  --help, --version   this text; the version\n"
    "\n"
    "Exit status: COMMAND's, or 128+n when signal n ended it, or N of\n"
    "--error-exitcode; 125 limwatch failed (an option, the output, a kernel\n"
    "that refuses to trace), 126 COMMAND cannot be run, 127 COMMAND was not\n"
    "found.\n";

// False on failure, with the reason left in errno. Callers clear errno first and report EIO where
// it is still 0, so that an older error is never given as the reason.
bool write_text(int fd, const std::string& text) { return core::sys::write_all(fd, text.data(), text.size()); }

// Ends the process from wherever it is called, so callers need no path for afterwards. The write's
// result is dropped: there is nowhere left to report it. std::exit does not unwind the stack, so
// destructors of main's locals do not run.
[[noreturn]] void fail(int status, const std::string& line) {
    (void)write_text(STDERR_FILENO, "limwatch: " + line + "\n");
    std::exit(status);
}

// --help and --version: to standard output, or one line and 125 where it
// does not take them (full, closed).
[[noreturn]] void write_and_exit(const std::string& text) {
    errno = 0;
    if (!write_text(STDOUT_FILENO, text))
        fail(kOwnFailure, std::string("standard output: ") + std::strerror(errno != 0 ? errno : EIO));
    std::exit(0);
}

// What parse read. `output` points into argv and owns nothing; null means standard error.
// `command` holds the name as typed, then its arguments, and is never empty once parse has
// returned.
struct Options {
    bool json = false;
    bool restore = false;
    int error_exitcode = 0;  // 0: COMMAND's status whatever was seen
    const char* output = nullptr;
    std::vector<std::string> command;
};

// The whole text must be the number: "12x" is refused because reading stops before its end, "300"
// by the range, and one too large for an int by read.ec. 0 is refused too, since Options uses it
// for "not asked for".
int parse_exitcode(std::string_view text) {
    int n = 0;
    const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || read.ec != std::errc{} || read.ptr != text.data() + text.size() || n < 1 || n > 255)
        fail(kOwnFailure, "--error-exitcode takes a number from 1 to 255, not '" + std::string(text) + "'");
    return n;
}

Options parse(int argc, char** argv) {
    // Numbered from 1 because getopt_long returns these values and also puts them in optopt for a
    // missing value: the error message below takes an optopt of 0 to mean an unknown long option.
    enum : int { kJson = 1, kOutput, kRestore, kErrorExitcode, kHelp, kVersion };
    static const option kOptions[] = {
        {"json", no_argument, nullptr, kJson},
        {"output", required_argument, nullptr, kOutput},
        {"restore", no_argument, nullptr, kRestore},
        {"error-exitcode", required_argument, nullptr, kErrorExitcode},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    opterr = 0;  // the message is ours
    // "+": the options end at COMMAND, whose own options are its own.
    for (int c = 0; (c = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1;) {
        switch (c) {
        case kJson: o.json = true; break;
        case kOutput: o.output = optarg; break;
        case kRestore: o.restore = true; break;
        case kErrorExitcode: o.error_exitcode = parse_exitcode(optarg); break;
        // No break is needed here or after the next case: write_and_exit does not return.
        case kHelp: write_and_exit(std::string(kUsageText) + "\n" + kHelpText);
        case kVersion: write_and_exit("limwatch " LIMITS_VERSION "\n");
        default:
            // `--output` without a file leaves kOutput in optopt and gets the wider wording; an
            // unknown `--bogus` leaves 0 there and gets the narrower one.
            fail(kOwnFailure,
                 std::string(optopt != 0 || argv[optind - 1][1] != '-' ? "unknown option or missing value: "
                                                                       : "unknown option: ") +
                     argv[optind - 1] + " (limwatch --help shows the options)");
        }
    }
    // getopt_long has already stepped over a "--", so optind is at COMMAND itself. This check is
    // what lets main use command[0] without looking.
    if (optind >= argc) fail(kOwnFailure, "no COMMAND given (limwatch --help shows the usage)");
    o.command.assign(argv + optind, argv + argc);
    return o;
}

// The report's file, opened before COMMAND runs: never one of COMMAND's
// standard descriptors (even a closed one), and closed on exec.
int open_output(const char* path) {
    if (path == nullptr) return STDERR_FILENO;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // open returns the lowest free number: with standard input closed at the start, that is 0,
    // which COMMAND would take for its own input. The file is moved to 3 or above, and a failed
    // move is caught by the check below.
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int high = core::sys::duplicate_from(fd, STDERR_FILENO + 1);
        close(fd);
        fd = high;
    }
    if (fd < 0) fail(kOwnFailure, std::string(path) + ": " + std::strerror(errno));
    return fd;
}

// Expects the wait status of a process that has ended: exit(3) gives 3, a death by SIGKILL (9)
// gives 137.
int decoded_status(int wstatus) { return WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus); }

// The limits that differ between each change's states, each pair of states
// measured once.
std::vector<std::vector<measure::LimitDifference>> measured_limits(const watch::Summary& s) {
    // Keyed by the state before and the state after, in that order, so a change and its reverse
    // are measured separately.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<measure::LimitDifference>> known;
    std::vector<std::vector<measure::LimitDifference>> out;
    for (const watch::Change& c : s.changes) {
        // Each state is packed into 32 bits, the x87 word above MXCSR: 0x037F and 0x1F80 make
        // 0x037F1F80. States stay distinct only while the MXCSR value fits in the low 16 bits.
        const auto key = std::make_pair((std::uint32_t{c.before.x87_control} << 16) | c.before.mxcsr,
                                        (std::uint32_t{c.after.x87_control} << 16) | c.after.mxcsr);
        // Adds an empty list for a pair not met before, and `added` says it still has to be
        // measured. An empty list alone would not tell, as a change may leave all limits equal.
        auto [at, added] = known.try_emplace(key);
        if (added)
            at->second = measure::differing(measure::limits_under({c.before.x87_control, c.before.mxcsr}),
                                            measure::limits_under({c.after.x87_control, c.after.mxcsr}));
        // One list for each change, in the order of s.changes, so the two can be read side by side
        // by index. It is copied because a later change may need the same pair.
        out.push_back(at->second);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Recognised as the first argument only; anywhere later among the options parse refuses it.
    // scan_main gets "--scan" in the place of the program's name.
    if (argc > 1 && std::strcmp(argv[1], "--scan") == 0) return watch::scan_main(argc - 1, argv + 1);
    const Options o = parse(argc, argv);
    const int output = open_output(o.output);

    int error = 0;
    const std::string file = watch::find_command(o.command[0], error);
    if (file.empty()) fail(error == ENOENT ? kNotFound : kCannotRun, "'" + o.command[0] + "': " + std::strerror(error));

    watch::ChangeObserver observer(o.restore);
    const watch::TraceOutcome run = watch::run_traced({file, o.command, o.restore}, observer);
    // Every end but Ran leaves through fail, so run.status is read below only for a COMMAND that
    // ran.
    switch (run.end) {
    case watch::TraceOutcome::End::Ran: break;
    case watch::TraceOutcome::End::CannotTrace: fail(kOwnFailure, "cannot trace '" + o.command[0] + "': " + run.error);
    case watch::TraceOutcome::End::ExecFailed:
        fail(run.exec_error == ENOENT ? kNotFound : kCannotRun,
             "'" + o.command[0] + "': " + std::strerror(run.exec_error));
    case watch::TraceOutcome::End::Failed: fail(kOwnFailure, run.error);
    }

    // COMMAND has ended: from here on a reader of the report that has gone
    // makes the write fail, which is reported, instead of ending limwatch.
    core::signals::fail_writes_to_broken_pipes();

    watch::Report r;
    r.command = o.command;
    r.restore = o.restore;
    r.summary = observer.summary();
    r.limits = measured_limits(r.summary);
    // With N 99, one change seen makes this 99 even where COMMAND exited with 0; with none seen,
    // COMMAND's own status stands.
    const int status =
        o.error_exitcode != 0 && !r.summary.changes.empty() ? o.error_exitcode : decoded_status(run.status);
    r.status = status;

    errno = 0;
    if (!write_text(output, o.json ? watch::json_report(r) : watch::text_report(r))) {
        const int why = errno != 0 ? errno : EIO;
        (void)write_text(STDERR_FILENO, "limwatch: " + std::string(o.output != nullptr ? o.output : "standard error") +
                                            ": " + std::strerror(why) + "\n");
        // A lost report turns only a success into 125: a COMMAND that failed with 3 still gives 3,
        // and N is kept too.
        return status == 0 ? kOwnFailure : status;
    }
    return status;
}
