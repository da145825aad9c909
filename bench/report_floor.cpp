// limreport's floor: a program linked as limreport is, which initialises
// <iostream> as limreport does and does what no run of limreport can do
// without: every walk limreport makes, as a chain of the unit's own rounds
// of its kind along the walk's path, as many as the walk needs, its
// overflow faults, and one write of the output given as its argument
// (search_rounds.h lists them). Nothing else: no report is built, no number
// form made.
//
// A fault is taken the cheapest way there is: the handler jumps straight
// back out, SA_NODEFER leaving SIGFPE unblocked, so that neither sigreturn
// nor a change of the signal mask follows it. The handler runs with the
// float state the kernel gives every handler (all exceptions masked), which
// the jump keeps; the chains need no other.
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "bench/chain_kernels.h"
#include "bench/search_rounds.h"
#include "core/float_env.h"
#include "core/x87.h"

namespace {

sigjmp_buf after_fault;

void on_fault(int /*signo*/) { siglongjmp(after_fault, 1); }

// One overflow under the programs' setting, caught: false if it did not fault.
bool fault_once() {
    if (sigsetjmp(after_fault, 0) != 0) return true;
    core::x87::reset_and_load(core::kFloatSetting);
    core::x87::overflow_a_store();
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    struct sigaction action {};
    action.sa_handler = on_fault;
    action.sa_flags = SA_NODEFER;
    if (sigaction(SIGFPE, &action, nullptr) != 0) return 1;
    constexpr bench::ReportRun run = bench::report_run();
    for (const bench::ChainRun& walk : run.walks) bench::run_chain(walk.kind, walk.rounds, walk.path);
    for (int i = 0; i < run.overflow_faults; ++i)
        if (!fault_once()) return 1;
    const std::size_t length = std::strlen(argv[1]);
    return write(STDOUT_FILENO, argv[1], length) == static_cast<ssize_t>(length) ? 0 : 1;
}
