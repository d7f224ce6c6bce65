#include <vector>

#include "bench/bench_support.h"
#include "detector/kernels.h"
#include "detector/process_frame.h"
#include "detector/second_phase.h"
#include "detector/worker_pool.h"

namespace facescan::bench {
namespace {

// The frame as the scalar kernels on the calling thread draw it, with the
// state's second phase as it is set: what every timed path must give.
std::vector<uint8_t> referenceFrame(DetectorState& s, const std::vector<uint8_t>& photo, int w, int h) {
    WorkerPool* workers = s.workers;
    s.workers = nullptr;
    forceScalarKernels(true);
    std::vector<uint8_t> frame = photo;
    int firstStageCount = 0;
    processFrame(s, frame.data(), w, h, firstStageCount, 0);
    forceScalarKernels(false);
    s.workers = workers;
    return frame;
}

// The whole frame over frameAt(0) to frameAt(count - 1) in turn, on a fresh
// copy each time so drawing never feeds back into detection; the copy is
// outside the timing.  The last frame drawn must be the reference's, or
// the figure is not reported.
template <typename FrameAt>
void timeFrames(benchmark::State& state, int w, int h, int count, FrameAt&& frameAt) {
    DetectorState& s = loadedDetector();
    std::vector<uint8_t> frame;
    FrameTrace trace{};
    int firstStageCount = 0;
    int k = 0;
    int last = 0;
    for (auto _ : state) {
        state.PauseTiming();
        frame = frameAt(k);
        last = k;
        k = (k + 1) % count;
        state.ResumeTiming();
        processFrame(s, frame.data(), w, h, firstStageCount, 0, &trace);
    }
    if (frame != referenceFrame(s, frameAt(last), w, h)) {
        state.SkipWithError("the frame differs from the scalar kernels' on one thread");
        return;
    }
    state.counters["first"] = trace.firstStage;
    static const char* const names[6] = {"s1", "s2", "s3", "s4", "s5", "s6"};
    for (int i = 0; i < 6; ++i) {
        if (trace.afterStage[i] >= 0) state.counters[names[i]] = trace.afterStage[i];
    }
    state.counters["faces"] = trace.detections;
}

// The bundled photo's frame, over and over.
void wholeFrame(benchmark::State& state, int w, int h) {
    timeFrames(state, w, h, 1, [&](int) -> const std::vector<uint8_t>& { return photoFrame(w, h); });
}

// Frame after frame of a changing picture.
void wholeFrameChanging(benchmark::State& state, int w, int h) {
    timeFrames(state, w, h, kChangingFrames,
               [&](int k) -> const std::vector<uint8_t>& { return changingFrame(w, h, k); });
}

// The same with the candidate stages shared between four threads.
void wholeFrameFourThreads(benchmark::State& state, int w, int h) {
    static WorkerPool pool(4);
    DetectorState& s = loadedDetector();
    s.workers = &pool;
    wholeFrame(state, w, h);
    s.workers = nullptr;
}

// The frame searched twice, the second time between the pyramid's levels.
void wholeFrameTwoPhases(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    static SecondPhase phase{};
    if (phase.shrunk == nullptr && !allocateSecondPhase(phase, s)) {
        state.SkipWithError("no memory for the second phase");
        return;
    }
    s.secondPhase = &phase;
    wholeFrame(state, w, h);
    s.secondPhase = nullptr;
}

const bool registered = (registerAtFrameSizes("process_frame", wholeFrame),
                         registerAtFrameSizes("process_frame_changing", wholeFrameChanging),
                         registerAtFrameSizes("process_frame_4_threads", wholeFrameFourThreads),
                         registerAtFrameSizes("process_frame_two_phases", wholeFrameTwoPhases), true);

} // namespace
} // namespace facescan::bench
