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
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kUsageError = 125;
constexpr int kCannotRun = 127;

std::size_t bytes_of(char* const* strings) {
    std::size_t total = 0;
    for (; *strings != nullptr; ++strings) total += std::strlen(*strings) + 1;
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    long stack_limit = 0;
    long filled = 0;
    for (int option = 0; (option = getopt(argc, argv, "+i:b:Bs:f:")) != -1;) {
        switch (option) {
        case 'i': (void)std::signal(std::atoi(optarg), SIG_IGN); break;
        case 'b': sigaddset(&mask, std::atoi(optarg)); break;
        case 'B': sigfillset(&mask); break;
        case 's': stack_limit = std::atol(optarg); break;
        case 'f': filled = std::atol(optarg); break;
        default: return kUsageError;
        }
    }
    if (optind >= argc) return kUsageError;
    char** program = argv + optind;

    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
    std::string fill;
    if (filled > 0) {
        const std::size_t taken = std::strlen(program[0]) + 1 + bytes_of(program) + bytes_of(environ);
        constexpr std::size_t kName = sizeof "FILL=";  // with the string's end
        if (static_cast<std::size_t>(filled) < taken + kName) return kUsageError;
        fill = "FILL=" + std::string(static_cast<std::size_t>(filled) - taken - kName, 'x');
        environment.push_back(fill.data());
    }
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
