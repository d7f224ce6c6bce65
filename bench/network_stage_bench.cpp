#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "detector/kernels.h"
#include "detector/network_stage.h"

namespace facescan::bench {
namespace {

const char* dotProductWork() {
    const DetectorKernels* widest = vectorKernels();
    return widest != nullptr && std::string(widest->name) == "avx512" ? "work_int8_multiply_adds"
                                                                       : "work_int16_multiply_adds";
}

// Stage stageIndex on what reaches it: the frame prepared up to step, then
// the stages from firstIndex on that run before it.  Each iteration
// restores the candidates' scores, so every run evaluates the same live set.
void benchStage(benchmark::State& state, int w, int h, Step step, int firstIndex, int stageIndex) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, step);
    for (int k = firstIndex; k < stageIndex; ++k) evaluateStage(s.candidates, s.candidateCount, s.stages[k]);
    std::vector<float> scores(size_t(s.candidateCount));
    for (int32_t i = 0; i < s.candidateCount; ++i) scores[i] = s.candidates[i].score;
    int64_t live = 0;
    for (float score : scores) live += score > 0.0f;
    for (auto _ : state) {
        evaluateStage(s.candidates, s.candidateCount, s.stages[stageIndex]);
        state.PauseTiming();
        for (int32_t i = 0; i < s.candidateCount; ++i) s.candidates[i].score = scores[i];
        state.ResumeTiming();
    }
    state.counters["live"] = double(live);
    state.counters["units"] = s.stages[stageIndex].nhidden;
    // One multiply-add per weight, unit and live candidate: of 8-bit values
    // where the widest table has the 8-bit dot-product instructions, else
    // of 16-bit ones.
    state.counters[dotProductWork()] = double(live) * s.stages[stageIndex].nhidden * kWindowPixels;
}

void stage1(benchmark::State& state, int w, int h) { benchStage(state, w, h, Step::stagesBeforeGrouping, 0, 0); }
void stage2(benchmark::State& state, int w, int h) { benchStage(state, w, h, Step::stagesBeforeGrouping, 0, 1); }
void stage3(benchmark::State& state, int w, int h) { benchStage(state, w, h, Step::stagesAfterGrouping, 2, 2); }
void stage4(benchmark::State& state, int w, int h) { benchStage(state, w, h, Step::stagesAfterGrouping, 2, 3); }
void stage5(benchmark::State& state, int w, int h) { benchStage(state, w, h, Step::stagesAfterGrouping, 2, 4); }

const bool registered = (registerAtFrameSizes("network_stage_1", stage1), registerAtFrameSizes("network_stage_2", stage2),
                         registerAtFrameSizes("network_stage_3", stage3), registerAtFrameSizes("network_stage_4", stage4),
                         registerAtFrameSizes("network_stage_5", stage5), true);

} // namespace
} // namespace facescan::bench
