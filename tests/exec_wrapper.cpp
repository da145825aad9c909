// Test program: runs a program with process state that a parent may leave it
// and that survives exec.
//   exec_wrapper [-i SIG]... [-b SIG]... [-B] [-s BYTES] [-f BYTES] -- PROGRAM [ARG...]
//   -i SIG    SIG ignored
//   -b SIG    SIG blocked
//   -B        every signal blocked
//   -s BYTES  the stack limited to BYTES, with address randomization off: the
//             kernel then lays the stack out alike in every run
//   -f BYTES  a variable added to the environment, so that the program's file
//             name, arguments and environment, which the kernel copies to the
//             top of its stack, take BYTES there
// Exits with 125 on a usage error, 127 when PROGRAM cannot be run.
#include <sys/personality.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kUsageError = 125;
constexpr int kCannotRun = 127;

// A whole number of the command line; -1 when it is not one.
long number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && n >= 0 ? n : -1;
}

std::size_t bytes_of(char* const* strings) {
    std::size_t total = 0;
    for (; *strings != nullptr; ++strings) total += std::strlen(*strings) + 1;
    return total;
}

// "FILL=xx…", long enough for the program's file name, arguments and
// environment with it to take `filled` bytes; empty when they take more
// without it.
std::string filling(std::size_t filled, char** program) {
    const std::size_t taken = std::strlen(program[0]) + 1 + bytes_of(program) + bytes_of(environ);
    const std::string name = "FILL=";
    if (filled < taken + name.size() + 1) return {};
    return name + std::string(filled - taken - name.size() - 1, 'x');
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    long stack_limit = 0;
    long filled = 0;
    for (int option = 0; (option = getopt(argc, argv, "+i:b:Bs:f:")) != -1;) {
        const long value = optarg != nullptr ? number(optarg) : 0;
        if (value < 0) return kUsageError;
        const int signo = static_cast<int>(value);
        switch (option) {
        case 'i':
            if (std::signal(signo, SIG_IGN) == SIG_ERR) return kUsageError;
            break;
        case 'b':
            if (sigaddset(&mask, signo) != 0) return kUsageError;
            break;
        case 'B': sigfillset(&mask); break;
        case 's': stack_limit = value; break;
        case 'f': filled = value; break;
        default: return kUsageError;
        }
    }
    if (optind >= argc) return kUsageError;
    char** program = argv + optind;

    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
    std::string fill = filled > 0 ? filling(static_cast<std::size_t>(filled), program) : std::string();
    if (filled > 0 && fill.empty()) return kUsageError;
    if (!fill.empty()) environment.push_back(fill.data());
    environment.push_back(nullptr);

    if (stack_limit > 0) {
        if (personality(ADDR_NO_RANDOMIZE) == -1) return kCannotRun;
        const rlimit limit{static_cast<rlim_t>(stack_limit), static_cast<rlim_t>(stack_limit)};
        if (setrlimit(RLIMIT_STACK, &limit) != 0) return kCannotRun;
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execve(program[0], program, environment.data());
    return kCannotRun;
}
