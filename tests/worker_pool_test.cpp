// The frame split between threads gives the same detections, the same
// scores, the same trace and the same drawn frame as one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "detector/process_frame.h"
#include "detector/worker_pool.h"
#include "model/model_loader.h"
#include "tests/test_support.h"

namespace facescan::test {
namespace {

// The counts include zero and, for 7 threads, 1 and 5, where there are fewer indices than threads,
// so some threads can have nothing to do.
TEST(WorkerPoolTest, RangesCoverEveryIndexOnce) {
    for (int threads : {1, 2, 3, 7}) {
        WorkerPool pool(threads);
        for (int32_t count : {0, 1, 5, 13, 1000, 50000}) {
            // Atomic counters, since ranges may run on different threads at once: if two of them
            // overlapped, plain ints could lose an increment and hide the fault.
            std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
            // Three rounds on one pool check that it can be used again after a finished call. An
            // index skipped in one round ends at 2, one handed out twice ends at 4. The counters
            // are read right after the last round, so forRanges must not return before its ranges
            // are done.
            for (int round = 0; round < 3; ++round) {
                pool.forRanges(count, [&](int32_t begin, int32_t end) {
                    for (int32_t i = begin; i < end; ++i) ++seen[size_t(i)];
                });
            }
            for (int32_t i = 0; i < count; ++i) ASSERT_EQ(seen[size_t(i)], 3) << threads << " threads, index " << i;
        }
    }
}

// Calls that follow one another at once find the helpers still watching;
// after a pause longer than they watch, the helpers have gone to sleep and
// must be woken.  Either way every task runs once per call, and a pool is
// torn down whether its helpers watch or sleep.
TEST(WorkerPoolTest, TasksRunOnceWhetherTheHelpersWatchOrSleep) {
    for (int threads : {2, 4}) {
        for (int pauseMicroseconds : {0, 20, 200, 2000}) {
            WorkerPool pool(threads);
            std::vector<std::atomic<int>> seen(64);
            for (int round = 0; round < 20; ++round) {
                pool.forEach(64, [&](int32_t i) { ++seen[size_t(i)]; });
                std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds));
            }
            for (size_t i = 0; i < seen.size(); ++i)
                ASSERT_EQ(seen[i], 20) << threads << " threads, " << pauseMicroseconds << " us apart, task " << i;
        }
    }
}

// Each thread begins with its own tasks, so a thread held up leaves them
// undone unless the others take them: here the thread that runs task 1
// waits, within every call, until all the other tasks have run.  The tasks
// are the threads' in turn, or all named as the second thread's own.
TEST(WorkerPoolTest, TasksOfAThreadHeldUpAreTakenByTheOthers) {
    for (int threads : {2, 4, 7}) {
        WorkerPool pool(threads);
        for (bool named : {false, true}) {
            for (int32_t count : {2, 9, 64, 65, 200}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " tasks, owners named: " << named);
                const std::vector<int> owners(static_cast<size_t>(count), 1);
                std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
                std::atomic<int32_t> done{0};
                std::atomic<bool> rangesOk{true}, finished{true};
                pool.forEachOnThreads(
                    count,
                    [&](int32_t i, int t) {
                        if (t < 0 || t >= threads) rangesOk = false;
                        if (i == 1) {
                            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                            while (done.load() < count - 1 && std::chrono::steady_clock::now() < until)
                                std::this_thread::sleep_for(std::chrono::microseconds(100));
                            if (done.load() < count - 1) finished = false;
                        }
                        ++seen[size_t(i)];
                        ++done;
                    },
                    named ? owners.data() : nullptr);
                EXPECT_TRUE(rangesOk) << "a thread index out of range";
                EXPECT_TRUE(finished) << "the other threads left tasks undone";
                for (int32_t i = 0; i < count; ++i) ASSERT_EQ(seen[size_t(i)], 1) << "task " << i;
            }
        }
    }
}

TEST(WorkerPoolTest, ThreadedFramesMatchTheSingleThreadedOnes) {
    TempFile model("threads.mat");
    writeModel(model.path(), sixSmallStages());
    DetectorState state{};
    ASSERT_TRUE(loadModel(state, model.path().c_str()));
    // Thread counts that do not divide the slices or the runs evenly, and
    // sizes whose lists after grouping are cut by their live candidates.
    for (int threads : {2, 3, 4, 7}) {
        WorkerPool pool(threads);
        for (const auto& [width, height] : std::vector<std::pair<int, int>>{{97, 61}, {160, 120}, {320, 240}, {640, 480}}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << width << " x " << height);
            const std::vector<uint8_t> picture = noiseImage(width * 3, height, uint32_t(width));
            std::vector<uint8_t> single = picture, threaded = picture;
            int singleCount = 0, threadedCount = 0;
            FrameTrace singleTrace{}, threadedTrace{};
            state.workers = nullptr;
            ASSERT_EQ(processFrame(state, single.data(), width, height, singleCount, 2, &singleTrace), FrameStatus::ok);
            const std::vector<Detection> expected(state.detections, state.detections + state.detectionCount);
            state.workers = &pool;
            ASSERT_EQ(processFrame(state, threaded.data(), width, height, threadedCount, 2, &threadedTrace),
                      FrameStatus::ok);
            state.workers = nullptr;
            EXPECT_EQ(singleCount, threadedCount);
            EXPECT_EQ(std::memcmp(&singleTrace, &threadedTrace, sizeof(FrameTrace)), 0) << "the traces differ";
            EXPECT_GT(singleTrace.afterStage[0], 0) << "stage 1 must leave candidates for the trace to count";
            ASSERT_EQ(size_t(state.detectionCount), expected.size());
            EXPECT_EQ(std::memcmp(expected.data(), state.detections, expected.size() * sizeof(Detection)), 0);
            EXPECT_TRUE(single == threaded) << "drawn frames differ";
        }
    }
    releaseModel(state);
}

} // namespace
} // namespace facescan::test
