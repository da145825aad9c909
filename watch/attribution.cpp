/*
 * Picks the object behind a state change by probing the candidates from the last listed to the
 * first, collecting those whose lone load changed the state, and naming the first that brought in
 * no other of them.
 */
#include "watch/attribution.h"

#include <algorithm>

namespace watch {

Culprit find_culprit(const std::vector<std::string>& objects, bool added_by_a_call, const Prober& probe) {
    Culprit c;
    if (added_by_a_call && objects.size() == 1) return {FoundBy::OnlyObjectAdded, objects[0], 0};
    if (added_by_a_call && objects.empty()) return {FoundBy::NoObjectAdded, "", 0};
    std::vector<std::string> order(objects.rbegin(), objects.rend());
    std::vector<std::string> changers;
    std::vector<ProbeResult> results;
    for (const std::string& object : order) {
        results.push_back(probe(object));
        ++c.probed;
        if (results.back().loaded && !(results.back().before == results.back().after)) changers.push_back(object);
    }
    // Waits for all the probes because a load may bring in a changer that is probed later: if b
    // comes first and its load adds a, which also changes the state, b is passed over.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (std::find(changers.begin(), changers.end(), order[i]) == changers.end()) continue;
        const std::vector<std::string>& brought = results[i].added;
        const bool another_changer_brought = std::any_of(brought.begin(), brought.end(), [&](const std::string& b) {
            return b != order[i] && std::find(changers.begin(), changers.end(), b) != changers.end();
        });
        if (!another_changer_brought) {
            c.found_by = FoundBy::Probe;
            c.object = order[i];
            return c;
        }
    }
    return c;
}

}  // namespace watch
