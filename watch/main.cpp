// limwatch: run a command and name the object that changed the float state
// (the x87 control word, MXCSR) of any of its processes.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/signals.h"
#include "core/system_calls.h"
#include "watch/executable.h"
#include "watch/report.h"
#include "watch/run.h"
#include "watch/scan.h"

namespace {

// As env and timeout have them.
constexpr int kOwnFailure = 125;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

constexpr char kUsageText[] =
    "Usage: limwatch [--json] [--output=FILE] [--restore] [--] COMMAND [ARG...]\n"
    "       limwatch --scan [--json] [--output=FILE] [--error-exitcode=N] PATH...\n"
    "       limwatch --help | --version\n";

constexpr char kHelpText[] =
    "Run COMMAND and report each change of the float state (the x87 control\n"
    "word and MXCSR) in any of its processes, with the object that made it and\n"
    "what it does to the formats' limits.\n"
    "\n"
    "  --json         one JSON object instead of the text\n"
    "  --output=FILE  the report into FILE instead of standard error\n"
    "  --restore      put back the state from before each load that changed it\n"
    "  --scan         read the objects in PATH instead, without running them, and\n"
    "                 say which change the state when loaded or called\n"
    "                 (limwatch --scan --help)\n"
    "  --help, --version  this text; the version\n"
    "\n"
    "Exit status: COMMAND's, or 128+n when signal n ended it; 125 limwatch\n"
    "failed (an option, the output), 126 COMMAND cannot be run, 127 COMMAND\n"
    "was not found.\n";

bool write_text(int fd, const std::string& text) { return core::sys::write_all(fd, text.data(), text.size()); }

[[noreturn]] void fail(int status, const std::string& line) {
    (void)write_text(STDERR_FILENO, "limwatch: " + line + "\n");
    std::exit(status);
}

struct Options {
    bool json = false;
    bool restore = false;
    const char* output = nullptr;
    std::vector<std::string> command;
};

Options parse(int argc, char** argv) {
    enum : int { kJson = 1, kOutput, kRestore, kHelp, kVersion };
    static const option kOptions[] = {
        {"json", no_argument, nullptr, kJson},       {"output", required_argument, nullptr, kOutput},
        {"restore", no_argument, nullptr, kRestore}, {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion}, {nullptr, 0, nullptr, 0},
    };
    Options o;
    opterr = 0;  // the message is ours
    // "+": the options end at COMMAND, whose own options are its own.
    for (int c = 0; (c = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1;) {
        switch (c) {
        case kJson: o.json = true; break;
        case kOutput: o.output = optarg; break;
        case kRestore: o.restore = true; break;
        case kHelp: std::exit(write_text(STDOUT_FILENO, std::string(kUsageText) + "\n" + kHelpText) ? 0 : kOwnFailure);
        case kVersion: std::exit(write_text(STDOUT_FILENO, "limwatch " LIMITS_VERSION "\n") ? 0 : kOwnFailure);
        default:
            fail(kOwnFailure,
                 std::string(optopt != 0 || argv[optind - 1][1] != '-' ? "unknown option or missing value: "
                                                                       : "unknown option: ") +
                     argv[optind - 1] + " (limwatch --help shows the options)");
        }
    }
    if (optind >= argc) fail(kOwnFailure, "no COMMAND given (limwatch --help shows the usage)");
    o.command.assign(argv + optind, argv + argc);
    return o;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The folder that holds a folder per ELF class, named as the loader expands
// $LIB for that class: beside an installed limwatch, or in the build tree.
std::string libraries_folder() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/'));
    for (const char* relative : {LIMWATCH_INSTALLED_LIBRARIES, LIMWATCH_BUILD_LIBRARIES})
        if (std::string folder = (std::filesystem::path(dir) / relative).lexically_normal().string(); exists(folder))
            return folder;
    return {};
}

// What $LIB expands to for a class, as the configure found it.
std::string lib_of_class(const std::string& elf_class) {
    if (elf_class == "x86_64") return LIMWATCH_LIB_X86_64;
    if (elf_class == "i386") return LIMWATCH_LIB_I386;
    return {};
}

std::string class_file(const std::string& folder, const std::string& elf_class, const char* name) {
    const std::string lib = lib_of_class(elf_class);
    if (folder.empty() || lib.empty()) return {};
    const std::string path = folder + "/" + lib + "/" + name;
    return exists(path) ? path : std::string();
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--scan") == 0) return watch::scan_main(argc - 1, argv + 1);
    const Options o = parse(argc, argv);
    int output = STDERR_FILENO;
    if (o.output != nullptr) {
        output = open(o.output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (output >= 0 && output <= STDERR_FILENO) {
            // Not one of COMMAND's standard descriptors, even a closed one.
            const int high = core::sys::duplicate_from(output, STDERR_FILENO + 1);
            close(output);
            output = high;
        }
        if (output < 0) fail(kOwnFailure, std::string(o.output) + ": " + std::strerror(errno));
    }

    int error = 0;
    const std::string file = watch::find_command(o.command[0], error);
    if (file.empty()) fail(error == ENOENT ? kNotFound : kCannotRun, "'" + o.command[0] + "': " + std::strerror(error));

    // The program's class, through a script's interpreter. A class this
    // build has no library for may have an empty placeholder, which keeps
    // the loader quiet; without one the program runs without the preload,
    // so that the loader writes nothing on its standard error.
    watch::Executable program = watch::inspect(file);
    if (!program.script_interpreter.empty()) program = watch::inspect(program.script_interpreter);
    const std::string folder = libraries_folder();
    const bool known_class = program.elf && !program.elf_class.empty();
    const bool have_class = !known_class || !class_file(folder, program.elf_class, "limwatch-probe").empty();
    const bool preload_loads = !known_class || !class_file(folder, program.elf_class, "liblimwatch.so").empty();

    watch::RunSetup setup;
    setup.argv = o.command;
    setup.file = file;
    setup.restore = o.restore;
    if (!folder.empty() && preload_loads) setup.preload = folder + "/$LIB/liblimwatch.so";
    const watch::RunOutcome run = watch::run_watched(setup);
    if (run.setup_failed) fail(kOwnFailure, run.setup_error);
    if (!run.started)
        fail(run.exec_error == ENOENT ? kNotFound : kCannotRun,
             "'" + o.command[0] + "': " + std::strerror(run.exec_error));

    // COMMAND has ended: from here on a reader of the report that has gone
    // makes the write fail, which is reported, instead of ending limwatch.
    core::signals::fail_writes_to_broken_pipes();

    watch::Report r;
    r.command = o.command;
    r.status = run.status;
    r.restore = o.restore;
    r.processes = run.watched.processes;
    r.unreadable_records = run.watched.unreadable_records;
    bool command_watched = false;
    for (const watch::WatchedProcess& p : r.processes) command_watched = command_watched || p.pid == run.pid;
    if (!command_watched) {
        watch::Executable own = watch::inspect(file);
        if (own.set_id || program.script_interpreter.empty()) own = program;
        r.not_watched.push_back({run.pid, joined(o.command), watch::not_watched_reason(own, have_class)});
    }

    std::map<std::pair<std::string, std::string>, watch::ProbeResult> probed;
    std::map<std::pair<unsigned, unsigned>, std::vector<watch::LimitChange>> measured;
    for (const watch::Change& c : run.watched.changes) {
        watch::ReportedChange rc{c, {}, watch::field_changes(c.before, c.after), {}};
        const std::string probe = class_file(folder, c.elf_class, "limwatch-probe");
        const watch::Prober prober = [&](const std::string& object) {
            const auto key = std::make_pair(c.elf_class, object);
            if (auto found = probed.find(key); found != probed.end()) return found->second;
            watch::ProbeResult result;
            result.error = "no probe of this class";
            if (!probe.empty()) result = watch::run_probe(probe, object);
            return probed[key] = result;
        };
        if (c.point == watch::Point::Start)
            rc.culprit = watch::find_culprit(c.objects, false, prober);
        else if (c.point == watch::Point::Dlopen || c.point == watch::Point::Dlmopen)
            rc.culprit = watch::find_culprit(c.objects, true, prober);
        const auto key = std::make_pair((unsigned{c.before.x87_control} << 16) | c.before.mxcsr,
                                        (unsigned{c.after.x87_control} << 16) | c.after.mxcsr);
        if (auto found = measured.find(key); found != measured.end())
            rc.limits = found->second;
        else
            rc.limits = measured[key] = watch::limits_change(c.before, c.after);
        r.changes.push_back(std::move(rc));
    }

    errno = 0;
    if (!write_text(output, o.json ? watch::json_report(r) : watch::text_report(r))) {
        const int why = errno != 0 ? errno : EIO;
        (void)write_text(STDERR_FILENO, "limwatch: " + std::string(o.output != nullptr ? o.output : "standard error") +
                                            ": " + std::strerror(why) + "\n");
        return run.status == 0 ? kOwnFailure : run.status;
    }
    return run.status;
}
