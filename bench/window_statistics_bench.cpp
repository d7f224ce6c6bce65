/*
 * Times the window means and inverse deviations over the pyramid's levels, on the calling thread
 * or with a pool of four, through one shared body.
 */
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "detector/window_statistics.h"
#include "detector/worker_pool.h"

namespace facescan::bench {
namespace {

void statistics(benchmark::State& state, int w, int h, WorkerPool* workers) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::firstStage);
    for (auto _ : state) {
        computeWindowStatistics(s.levels, s.levelImages, s.meanImages, s.invDevImages, s.scratch, workers);
    }
    // With a 19-pixel window, row 9 and column 9 form the first centre whose window lies wholly
    // inside the image.
    benchmark::DoNotOptimize(s.meanImages[0][9 * w + 9]);
}

void windowStatistics(benchmark::State& state, int w, int h) {
    statistics(state, w, h, nullptr);
}

// The rows shared between four threads in slices.
void windowStatisticsFourThreads(benchmark::State& state, int w, int h) {
    // Being static, the pool is built on the first call and reused, outside the timed loop.
    static WorkerPool pool(4);
    statistics(state, w, h, &pool);
}

const bool registered = (registerAtFrameSizes("window_statistics", windowStatistics),
                         registerAtFrameSizes("window_statistics_4_threads", windowStatisticsFourThreads), true);

} // namespace
} // namespace facescan::bench
