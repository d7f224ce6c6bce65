#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "detector/first_stage.h"

namespace facescan::bench {
namespace {

void firstStage(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::stagesBeforeGrouping);
    for (auto _ : state) {
        scanFirstStage(s.levels, s.levelImages, s.meanImages, s.invDevImages, s.candidates, s.candidateCapacity, s.candidateCount, s.droppedCandidates, s.fb, s.scratch);
    }
    state.counters["candidates"] = s.candidateCount;
    // Per pixel of every level that holds a window: the three units' 19
    // row taps in 16-bit multiply-adds and 19 column taps in floats.
    double pixels = 0;
    for (const PyramidLevel& level : s.levels) {
        if (level.width >= kWindow && level.height >= kWindow) pixels += double(level.width) * level.height;
    }
    state.counters["work_int16_multiply_adds"] = pixels * 3 * kWindow;
    state.counters["work_float_multiply_adds"] = pixels * 3 * kWindow;
}

const bool registered = (registerAtFrameSizes("first_stage", firstStage), true);

} // namespace
} // namespace facescan::bench
