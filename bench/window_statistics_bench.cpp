#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "detector/window_statistics.h"

namespace facescan::bench {
namespace {

void windowStatistics(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::firstStage);
    for (auto _ : state) {
        computeWindowStatistics(s.levels, s.levelImages, s.meanImages, s.invDevImages, s.scratch);
    }
    benchmark::DoNotOptimize(s.meanImages[0][9 * w + 9]);
}

const bool registered = (registerAtFrameSizes("window_statistics", windowStatistics), true);

} // namespace
} // namespace facescan::bench
