/*
 * Sends frames through sampleCB by hand and checks the statistics, size and flags they leave in
 * FrameCallback. The fixture wires a scripted detector and a hand-set clock into the callback with
 * initFrameCallback, then sets the media type; deliver feeds frames and moves the clock. The fakes
 * are plain functions, so they share namespace-level variables with the tests, and a test must set
 * those before it delivers.
 */
#include "shell/frame_callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace facescan::shell {
namespace {

// A clock the test sets, and a detector stand-in that reports a chosen
// first-stage count and records what it was given.
uint32_t fakeNow = 0;
int fakeCount = 0;
int calls = 0;
// SetUp does not reset the seen values, so they mean something only once calls shows that
// fakeProcess has run.
int seenWidth = 0;
int seenHeight = 0;
int seenBias = 0;
// While set, fakeProcess sends one more frame from inside its own call. Only the busy flag ends
// that recursion, so an inner frame that was not dropped would nest without end.
FrameCallback* reentered = nullptr;

uint32_t fakeTicks() { return fakeNow; }

FrameStatus fakeProcess(DetectorState&, uint8_t* frame, int width, int height, int& firstStageCount, int userBias,
                        FrameTrace*) {
    ++calls;
    seenWidth = width;
    seenHeight = height;
    seenBias = userBias;
    firstStageCount = fakeCount;
    if (reentered != nullptr) sampleCB(*reentered, frame);  // a frame arriving while this one is processed
    return FrameStatus::ok;
}

FrameStatus refusingProcess(DetectorState&, uint8_t*, int, int, int& firstStageCount, int, FrameTrace*) {
    firstStageCount = 0;
    return FrameStatus::tooLarge;
}

class FrameCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow = 1000;
        fakeCount = 0;
        calls = 0;
        reentered = nullptr;
        callback = std::make_unique<FrameCallback>();
        initFrameCallback(*callback, fakeProcess, &detector, fakeTicks, &userBias);
        setMediaType(*callback, MediaType{160, 120});
    }

    // Delivers count frames, period ms apart, each with the given first-stage count.
    void deliver(int count, uint32_t period, int firstStageCount) {
        // The clock moves after each frame, so the last period of one delivery separates it from
        // the next. After deliver(20, 50, 0) from 1000, the next frame is stamped 2000.
        fakeCount = firstStageCount;
        for (int i = 0; i < count; ++i) {
            sampleCB(*callback, frame);
            fakeNow += period;
        }
    }

    DetectorState detector{};
    std::atomic<int32_t> userBias{0};
    std::unique_ptr<FrameCallback> callback;
    uint8_t frame[16] = {};
};

TEST_F(FrameCallbackTest, StartsWithZeroStatistics) {
    EXPECT_EQ(callback->framesPerSecond.load(), 0.0f);
    EXPECT_EQ(callback->candidateFigure.load(), 0);
    // SetUp has already set 160 x 120, but the published size stays 0 until a frame goes through.
    EXPECT_EQ(callback->width.load(), 0);
    EXPECT_EQ(callback->height.load(), 0);
}

TEST_F(FrameCallbackTest, RateIsSetByTheTwentyFirstFrame) {
    deliver(20, 50, 0);
    EXPECT_EQ(callback->framesPerSecond.load(), 0.0f) << "frames 1 to 20 leave the rate at 0";
    deliver(1, 50, 0);
    EXPECT_EQ(callback->framesPerSecond.load(), 20.0f) << "20 frames in 1000 ms";
    deliver(19, 40, 0);
    EXPECT_EQ(callback->framesPerSecond.load(), 20.0f) << "the next period is not closed yet";
    // Frame 41 comes at 2050 + 19 * 40 = 2810, which is 810 ms after frame 21.
    deliver(1, 40, 0);
    // Frame 21 to 41: one interval of 50 ms (before frame 22) and 19 of 40 ms.
    EXPECT_EQ(callback->framesPerSecond.load(), static_cast<float>(20000.0 / 810.0));
}

TEST_F(FrameCallbackTest, RateSurvivesAClockWrap) {
    // The start is 256 ms before the wrap, so frame 7 is stamped 44 and frame 21 is stamped 744.
    // Unsigned subtraction still gives 1000 ms.
    fakeNow = 0xffffff00u;
    deliver(21, 50, 0);
    EXPECT_EQ(callback->framesPerSecond.load(), 20.0f);
}

TEST_F(FrameCallbackTest, CandidateFigureIsThePeriodTotalOverTen) {
    struct Case {
        int perFrame[2];  // count of frames 1-19 and of frame 20
        int expected;
    };
    // The division truncates: 19 * 1 + 0 = 19 gives 1, and 0 + 9 gives 0. The last frame's count
    // matters in the first case, where 95 + 5 = 100 gives 10.
    const Case cases[] = {{{5, 5}, 10}, {{1, 0}, 1}, {{0, 9}, 0}, {{0, 0}, 0}};
    for (const Case& c : cases) {
        // Called again by hand so that each case starts with a new callback and no carried total.
        SetUp();
        deliver(19, 50, c.perFrame[0]);
        deliver(1, 50, c.perFrame[1]);
        EXPECT_EQ(callback->candidateFigure.load(), 0) << "the figure changes only when the period closes";
        deliver(1, 50, 0);
        EXPECT_EQ(callback->candidateFigure.load(), c.expected)
            << "19 frames of " << c.perFrame[0] << " and one of " << c.perFrame[1];
    }
}

TEST_F(FrameCallbackTest, HandsTheStoredSizeAndTheBiasToTheDetector) {
    userBias.store(-3);
    deliver(1, 50, 7);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenWidth, 160);
    EXPECT_EQ(seenHeight, 120);
    EXPECT_EQ(seenBias, -3);
    EXPECT_EQ(callback->width.load(), 160);
    EXPECT_EQ(callback->height.load(), 120);
}

TEST_F(FrameCallbackTest, FrameArrivingWhileBusyCountsForNothing) {
    reentered = callback.get();
    deliver(1, 50, 4);
    reentered = nullptr;
    EXPECT_EQ(calls, 1) << "the second frame is dropped, not processed";
    EXPECT_EQ(callback->frameCounter, 1) << "a dropped frame does not advance the counter";
    EXPECT_EQ(callback->candidateTotal, 4) << "a dropped frame adds nothing";
    EXPECT_FALSE(callback->busy.load()) << "busy is cleared after the frame";
}

TEST_F(FrameCallbackTest, ExternallySetBusyDropsTheFrame) {
    // Nothing clears the flag here, so a dropped frame that reset it would let the second one
    // through and calls would not stay 0.
    callback->busy.store(true);
    deliver(3, 50, 5);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(callback->frameCounter, 0);
    EXPECT_FALSE(callback->firstPeriodDone);
}

TEST_F(FrameCallbackTest, RecordsWhatTheDetectorRefused) {
    initFrameCallback(*callback, refusingProcess, &detector, fakeTicks, &userBias);
    deliver(1, 50, 0);
    EXPECT_EQ(callback->refusal.load(), static_cast<int32_t>(FrameStatus::tooLarge));
}

TEST_F(FrameCallbackTest, CountsFramesWithoutADetector) {
    initFrameCallback(*callback, nullptr, &detector, fakeTicks, &userBias);
    // Frame 21 comes 2000 ms after frame 1, so 20 frames in 2 s give 10.
    deliver(21, 100, 0);
    EXPECT_EQ(callback->framesPerSecond.load(), 10.0f);
}

} // namespace
} // namespace facescan::shell
