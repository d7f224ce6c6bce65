/*
 * Times overlap elimination on the detections that reach it, using the state's own list and
 * scratch arrays.
 */
#include <vector>

#include "bench/bench_support.h"
#include "detector/overlap_elimination.h"

namespace facescan::bench {
namespace {

void overlaps(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::overlaps);
    const std::vector<Detection> before(s.detections, s.detections + s.detectionCount);
    for (auto _ : state) {
        int32_t count = int32_t(before.size());
        // The list is refilled inside the timing, so the figure includes this copy; count is a
        // local, refilled from the saved size.
        std::copy(before.begin(), before.end(), s.detections);
        eliminateOverlaps(s.detections, count, s.scratch.removed, s.scratch.mergeCount);
        benchmark::DoNotOptimize(count);
    }
    state.counters["detections"] = double(before.size());
}

const bool registered = (registerAtFrameSizes("overlap_elimination", overlaps), true);

} // namespace
} // namespace facescan::bench
