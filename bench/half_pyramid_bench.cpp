/*
 * Times the building of the half-resolution images inside the detector's state. The frame is
 * prepared once, and every iteration rebuilds the images over the previous ones.
 */
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "detector/half_pyramid.h"

namespace facescan::bench {
namespace {

void halfPyramid(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::pyramids);
    for (auto _ : state) {
        buildHalfPyramid(w, h, s.halfImages);
    }
    benchmark::DoNotOptimize(s.halfImages[1][0]);
}

const bool registered = (registerAtFrameSizes("half_pyramid", halfPyramid), true);

} // namespace
} // namespace facescan::bench
