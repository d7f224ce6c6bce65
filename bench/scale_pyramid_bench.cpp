/*
 * Times the building of the 0.75-scale levels from the half-resolution images, both held in the
 * detector's state.
 */
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "detector/scale_pyramid.h"

namespace facescan::bench {
namespace {

void scalePyramid(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::statistics);
    for (auto _ : state) {
        buildScalePyramid(s.levels, s.levelImages, s.halfImages, s.scratch.sourceColumns);
    }
    // Level 0 is the grey frame, so the pixel kept observable comes from level 1.
    benchmark::DoNotOptimize(s.levelImages[1][0]);
}

const bool registered = (registerAtFrameSizes("scale_pyramid", scalePyramid), true);

} // namespace
} // namespace facescan::bench
