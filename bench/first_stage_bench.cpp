#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "detector/first_stage.h"
#include "detector/kernels.h"
#include "detector/worker_pool.h"

namespace facescan::bench {
namespace {

void scan(DetectorState& s, WorkerPool* workers) {
    scanFirstStage(s.levels, s.levelImages, s.meanImages, s.invDevImages, s.candidates, s.candidateCapacity,
                   s.candidateCount, s.droppedCandidates, s.fb, s.scratch, workers);
}

// The row taps' kind of work in the widest table: 8-bit dot products in
// AVX-512 (VNNI), 16-bit multiply-adds elsewhere.
const char* rowTapWork() {
    const DetectorKernels* widest = vectorKernels();
    return widest != nullptr && std::string(widest->name) == "avx512" ? "work_int8_multiply_adds"
                                                                       : "work_int16_multiply_adds";
}

void firstStage(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::stagesBeforeGrouping);
    for (auto _ : state) scan(s, nullptr);
    state.counters["candidates"] = s.candidateCount;
    // Per pixel of every level that holds a window: the three units' 19
    // row taps in integer multiply-adds and 19 column taps in floats.
    double pixels = 0;
    for (const PyramidLevel& level : s.levels) {
        if (level.width >= kWindow && level.height >= kWindow) pixels += double(level.width) * level.height;
    }
    state.counters[rowTapWork()] = pixels * 3 * kWindow;
    state.counters["work_float_multiply_adds"] = pixels * 3 * kWindow;
}

// The rows shared between four threads in slices.  The list must be the
// one thread's, or the figure is not reported; no floor, which is one
// core's.
void firstStageFourThreads(benchmark::State& state, int w, int h) {
    static WorkerPool pool(4);
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::stagesBeforeGrouping);
    scan(s, nullptr);
    const std::vector<Candidate> single(s.candidates, s.candidates + s.candidateCount);
    for (auto _ : state) scan(s, &pool);
    if (size_t(s.candidateCount) != single.size() ||
        std::memcmp(single.data(), s.candidates, single.size() * sizeof(Candidate)) != 0) {
        state.SkipWithError("the candidates differ from one thread's");
        return;
    }
    state.counters["candidates"] = s.candidateCount;
}

const bool registered = (registerAtFrameSizes("first_stage", firstStage),
                         registerAtFrameSizes("first_stage_4_threads", firstStageFourThreads), true);

} // namespace
} // namespace facescan::bench
