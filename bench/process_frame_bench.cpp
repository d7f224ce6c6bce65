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

// The whole frame, on a fresh copy each time so drawing never feeds back
// into detection; the copy is outside the timing.  The last frame drawn
// must be the reference's, or the figure is not reported.
void wholeFrame(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    const std::vector<uint8_t>& photo = photoFrame(w, h);
    std::vector<uint8_t> frame = photo;
    FrameTrace trace{};
    int firstStageCount = 0;
    for (auto _ : state) {
        state.PauseTiming();
        frame = photo;
        state.ResumeTiming();
        processFrame(s, frame.data(), w, h, firstStageCount, 0, &trace);
    }
    if (frame != referenceFrame(s, photo, w, h)) {
        state.SkipWithError("the frame differs from the scalar kernels' on one thread");
        return;
    }
    state.counters["first"] = trace.firstStage;
    static const char* const names[6] = {"s1", "s2", "s3", "s4", "s5", "s6"};
    for (int k = 0; k < 6; ++k) {
        if (trace.afterStage[k] >= 0) state.counters[names[k]] = trace.afterStage[k];
    }
    state.counters["faces"] = trace.detections;
}

// Frame after frame of a changing picture, the last one checked as above.
void wholeFrameChanging(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    std::vector<uint8_t> frame;
    int firstStageCount = 0;
    int k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        frame = changingFrame(w, h, k);
        k = (k + 1) % kChangingFrames;
        state.ResumeTiming();
        processFrame(s, frame.data(), w, h, firstStageCount, 0);
    }
    const std::vector<uint8_t>& last = changingFrame(w, h, (k + kChangingFrames - 1) % kChangingFrames);
    if (frame != referenceFrame(s, last, w, h))
        state.SkipWithError("the frame differs from the scalar kernels' on one thread");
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
