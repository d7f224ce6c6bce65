/*
 * Times the final network stage over the candidate list that reaches it. The scores are saved once
 * before the loop and put back after each evaluation, and the work counter is derived from the
 * saved scores.
 */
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
    int64_t live = 0;
    // NaN fails this comparison as zero does, so neither counts as live.
    for (float score : scores) live += score > 0.0f;
    // One squared difference per weight, unit and live candidate.
    state.counters["work_float_squared_differences"] = double(live) * s.stages[5].nhidden * kWindowPixels;
}

const bool registered = (registerAtFrameSizes("final_stage", finalStage), true);

} // namespace
} // namespace facescan::bench
