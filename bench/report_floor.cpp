// limreport's floor: a static C++ program that initialises <iostream>, as
// limreport does, and runs every walk limreport makes as a chain of the
// unit's own rounds of its kind along the walk's path, as many as the walk
// needs (search_rounds.h): exec, the C++ runtime and the searches at the
// unit's chain latency, nothing else.
#include <iostream>

#include "bench/chain_kernels.h"
#include "bench/search_rounds.h"

int main() {
    for (const bench::ChainRun& walk : bench::report_walks()) bench::run_chain(walk.kind, walk.rounds, walk.path);
    return 0;
}
