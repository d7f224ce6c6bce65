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
}

const bool registered = (registerAtFrameSizes("first_stage", firstStage), true);

} // namespace
} // namespace facescan::bench
