#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "detector/first_stage.h"
#include "detector/kernels.h"
#include "detector/network_stage.h"

namespace facescan::bench {
namespace {

const char* dotProductWork() {
    const DetectorKernels* widest = vectorKernels();
    const std::string name = widest != nullptr ? widest->name : "";
    return name == "avx512" || name == "avxvnni" ? "work_int8_multiply_adds" : "work_int16_multiply_adds";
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

// Stages 1 and 2 as the frame runs them: on each run of candidates just
// after the first stage has written it, so that its patches are in cache.
// Each run is scored once untimed, which brings it into cache, and then,
// its scores restored, once timed.
void benchStageOnWrittenRuns(benchmark::State& state, int w, int h, int stageIndex) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::stagesBeforeGrouping);
    for (int k = 0; k < stageIndex; ++k) evaluateStage(s.candidates, s.candidateCount, s.stages[k]);
    std::vector<float> scores(size_t(s.candidateCount));
    for (int32_t i = 0; i < s.candidateCount; ++i) scores[i] = s.candidates[i].score;
    int64_t live = 0;
    for (float score : scores) live += score > 0.0f;
    auto restore = [&](int32_t begin, int32_t end) {
        for (int32_t i = begin; i < end; ++i) s.candidates[i].score = scores[i];
    };
    for (auto _ : state) {
        double seconds = 0.0;
        for (int32_t begin = 0; begin < s.candidateCount; begin += kWrittenRun) {
            const int32_t end = std::min(s.candidateCount, begin + kWrittenRun);
            evaluateStage(s.candidates + begin, end - begin, s.stages[stageIndex]);
            restore(begin, end);
            const auto start = std::chrono::steady_clock::now();
            evaluateStage(s.candidates + begin, end - begin, s.stages[stageIndex]);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            restore(begin, end);
        }
        state.SetIterationTime(seconds);
    }
    state.counters["live"] = double(live);
    state.counters["units"] = s.stages[stageIndex].nhidden;
    state.counters[dotProductWork()] = double(live) * s.stages[stageIndex].nhidden * kWindowPixels;
}

void stage1(benchmark::State& state, int w, int h) { benchStageOnWrittenRuns(state, w, h, 0); }
void stage2(benchmark::State& state, int w, int h) { benchStageOnWrittenRuns(state, w, h, 1); }
void stage3(benchmark::State& state, int w, int h) { benchStage(state, w, h, Step::stagesAfterGrouping, 2, 2); }
void stage4(benchmark::State& state, int w, int h) { benchStage(state, w, h, Step::stagesAfterGrouping, 2, 3); }
void stage5(benchmark::State& state, int w, int h) { benchStage(state, w, h, Step::stagesAfterGrouping, 2, 4); }

const bool registered = (registerAtFrameSizes("network_stage_1", stage1, true),
                         registerAtFrameSizes("network_stage_2", stage2, true),
                         registerAtFrameSizes("network_stage_3", stage3), registerAtFrameSizes("network_stage_4", stage4),
                         registerAtFrameSizes("network_stage_5", stage5), true);

} // namespace
} // namespace facescan::bench
