#include <vector>

#include "bench/bench_support.h"
#include "detector/final_stage.h"

namespace facescan::bench {
namespace {

void finalStage(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::finalStage);
    std::vector<float> scores(size_t(s.candidateCount));
    for (int32_t i = 0; i < s.candidateCount; ++i) scores[i] = s.candidates[i].score;
    for (auto _ : state) {
        evaluateFinalStage(s.candidates, s.candidateCount, s.stages[5]);
        state.PauseTiming();
        for (int32_t i = 0; i < s.candidateCount; ++i) s.candidates[i].score = scores[i];
        state.ResumeTiming();
    }
    state.counters["candidates"] = s.candidateCount;
}

const bool registered = (registerAtFrameSizes("final_stage", finalStage), true);

} // namespace
} // namespace facescan::bench
