// Which object made a change, when a start or a dlopen call loaded several:
// each candidate is loaded alone in a fresh process (the probe), and the
// one named is the first, in the order the loader ran constructors, whose
// load changes the state while none of the other changing candidates is
// among the objects its own load brought in.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "watch/float_state.h"

namespace watch {

struct ProbeResult {
    bool loaded = false;
    std::string error;  // why the object could not be loaded alone
    FloatState before{};
    FloatState after{};
    std::vector<std::string> added;  // the objects the load brought in, itself first
};

using Prober = std::function<ProbeResult(const std::string& object)>;

enum class FoundBy { OnlyObjectAdded, NoObjectAdded, Probe, NotFound };

struct Culprit {
    FoundBy found_by = FoundBy::NotFound;
    std::string object;
    int probed = 0;  // how many objects were loaded alone
};

// `objects` in link-map order, as the records list them; the loader runs
// the constructors of an object's dependencies, which follow it there,
// before its own, so the candidates are probed from the last.
Culprit find_culprit(const std::vector<std::string>& objects, bool added_by_a_call, const Prober& probe);

}  // namespace watch
