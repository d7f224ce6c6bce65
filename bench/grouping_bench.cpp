/*
 * Times grouping and patch re-extraction as one figure. Grouping reads a saved copy of the
 * candidate list, so what re-extraction leaves in the state's own list never reaches the next
 * grouping.
 */
#include <vector>

#include "bench/bench_support.h"
#include "detector/grouping.h"
#include "detector/reextraction.h"

namespace facescan::bench {
namespace {

void grouping(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::grouping);
    const std::vector<Candidate> before(s.candidates, s.candidates + s.candidateCount);
    for (auto _ : state) {
        int32_t count = int32_t(before.size());
        groupCandidates(before.data(), count, s.detections, s.detectionCapacity, s.detectionCount, h, s.droppedGroups, s.scratch);
        reextractPatches(s.detections, s.detectionCount, s.candidates, count, s.halfImages, w, h);
    }
    state.counters["groups"] = s.detectionCount;
    // The state outlives this benchmark, so its candidate list gets the saved entries back.
    std::copy(before.begin(), before.end(), s.candidates);
}

const bool registered = (registerAtFrameSizes("grouping_and_reextraction", grouping), true);

} // namespace
} // namespace facescan::bench
