// interrupt: says "ready" once its SIGINT handler is in place, waits for
// SIGINT, then says "caught" and exits with status 7.
#include <signal.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_caught = 0;

void on_interrupt(int /*signal*/) { g_caught = 1; }

}  // namespace

int main() {
    struct sigaction a {};
    a.sa_handler = on_interrupt;
    sigaction(SIGINT, &a, nullptr);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &interrupt, &before);
    (void)!write(STDOUT_FILENO, "ready\n", 6);
    while (g_caught == 0) sigsuspend(&before);
    (void)!write(STDOUT_FILENO, "caught\n", 7);
    return 7;
}
