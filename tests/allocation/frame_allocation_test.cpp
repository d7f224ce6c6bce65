// A frame allocates nothing: every buffer is sized at load, for one thread
// or several, one phase or two.  Counted by replacing the global operator
// new, which is why these tests are a program of their own: the others keep
// the sanitizers' own operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "detector/process_frame.h"
#include "detector/second_phase.h"
#include "detector/worker_pool.h"
#include "model/model_loader.h"
#include "tests/test_support.h"

namespace {
std::atomic<long> allocations{0};
} // namespace

// Out of line, so that GCC, seeing through an inlined delete to free(),
// does not take the pair for a mismatch.
__attribute__((noinline)) void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace facescan::test {
namespace {

TEST(FrameAllocationTest, AFrameAllocatesNothingWhateverTheThreadsAndPhases) {
    TempFile model("allocation.mat");
    writeModel(model.path(), sixSmallStages());
    DetectorState state{};
    ASSERT_TRUE(loadModel(state, model.path().c_str()));
    SecondPhase phase{};
    ASSERT_TRUE(allocateSecondPhase(phase, state));
    const int width = 640, height = 480;
    const std::vector<uint8_t> picture = noiseImage(width * 3, height, 7);
    for (int threads : {1, 2, 4, 7}) {
        WorkerPool pool(threads);
        for (bool twoPhases : {false, true}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << (twoPhases ? "two phases" : "one phase"));
            state.workers = threads > 1 ? &pool : nullptr;
            state.secondPhase = twoPhases ? &phase : nullptr;
            std::vector<uint8_t> frame = picture;
            int firstStageCount = 0;
            FrameTrace trace{};
            ASSERT_EQ(processFrame(state, frame.data(), width, height, firstStageCount, 0, &trace), FrameStatus::ok);
            ASSERT_GT(trace.afterStage[0], 0) << "the frame must keep candidates past stage 1";
            const long before = allocations.load();
            for (int repeat = 0; repeat < 3; ++repeat) {
                ASSERT_EQ(processFrame(state, frame.data(), width, height, firstStageCount, 0, &trace), FrameStatus::ok);
            }
            EXPECT_EQ(allocations.load() - before, 0);
        }
    }
    state.workers = nullptr;
    state.secondPhase = nullptr;
    releaseSecondPhase(phase);
    releaseModel(state);
}

} // namespace
} // namespace facescan::test
