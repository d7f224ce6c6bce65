// The frame driver: frames it refuses, the level table, which stages run
// and which one gets the user bias, the bias left as loaded, the detection
// cap, the drawing filter, and whole frames end to end on generated models,
// a synthetic picture and a real photo.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "detector/final_stage.h"
#include "detector/first_stage.h"
#include "detector/grey_conversion.h"
#include "detector/grouping.h"
#include "detector/network_stage.h"
#include "detector/overlap_elimination.h"
#include "detector/overlay_drawing.h"
#include "detector/patch_normalisation.h"
#include "detector/process_frame.h"
#include "detector/reextraction.h"
#include "io/image_io.h"
#include "model/model_loader.h"
#include "tests/stage_support.h"
#include "tests/test_support.h"

namespace facescan {
namespace {

using test::floatBits;
using test::scalar;

// One stage of a generated model.  winput is column-major nhidden x 361:
// the weight of input j (window row j % 19, column j / 19) of unit u is
// element u + j x nhidden.
struct GeneratedStage {
    int nhidden;
    std::vector<double> winput;
    std::vector<double> whidden;
    double bias;
};

// No hidden units: the stage's output is its bias.  The weight matrices are
// written with one row, since a variable without rows ends the search of a
// MAT file.
GeneratedStage biasOnly(double bias) {
    return GeneratedStage{0, std::vector<double>(kWindowPixels, 0.0), {0.0}, bias};
}

std::vector<MatVariable> modelVariables(double fb, const std::vector<GeneratedStage>& stages) {
    std::vector<MatVariable> variables = {scalar("fb", fb), scalar("nfullstages", double(stages.size()))};
    for (size_t i = 0; i < stages.size(); ++i) {
        const int k = int(i) + 1;
        const GeneratedStage& s = stages[i];
        const int rows = std::max(s.nhidden, 1);
        variables.push_back(scalar(stageVariableName(k, "nhidden"), s.nhidden));
        variables.push_back(MatVariable{stageVariableName(k, "winput"), rows, kWindowPixels, s.winput});
        variables.push_back(MatVariable{stageVariableName(k, "whidden"), rows, 1, s.whidden});
        variables.push_back(scalar(stageVariableName(k, "bias"), s.bias));
    }
    return variables;
}

// A detector loaded from a generated model, released with the object.  The
// model must load without a single diagnostic.
class Detector {
public:
    Detector(double fb, const std::vector<GeneratedStage>& stages, int capacityWidth = kDefaultCapacityWidth,
             int capacityHeight = kDefaultCapacityHeight) {
        test::TempFile model("driver.mat");
        test::writeModel(model.path(), modelVariables(fb, stages));
        testing::internal::CaptureStderr();
        const bool loaded = loadModel(state, model.path().c_str(), capacityWidth, capacityHeight);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(loaded);
        EXPECT_EQ(errors, "") << "the generated model is not clean";
    }
    ~Detector() { releaseModel(state); }
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    DetectorState state{};
};

// The bottom-up BGR frame whose grey image (the frame with its pixel order
// reversed) is grey.
std::vector<uint8_t> frameFromGrey(const std::vector<uint8_t>& grey, int width, int height) {
    const size_t n = size_t(width) * size_t(height);
    std::vector<uint8_t> frame(3 * n);
    for (size_t p = 0; p < n; ++p) std::memset(&frame[3 * (n - 1 - p)], grey[p], 3);
    return frame;
}

// Windows of every level of a width x height frame: levels of each
// dimension x 0.75^k rounded half up, (w - 18) x (h - 18) windows each.
int windowCount(int width, int height) {
    double w = width, h = height;
    int total = 0;
    for (int k = 0; k < kLevelCount; ++k, w *= 0.75, h *= 0.75) {
        const int lw = int(w + 0.5), lh = int(h + 0.5);
        if (lw >= kWindow && lh >= kWindow) total += (lw - 18) * (lh - 18);
    }
    return total;
}

// The frame as the driver should leave it: boxes of the detections that
// pass the filter, in list order, then the thumbnails.
std::vector<uint8_t> expectedDrawing(const DetectorState& state, std::vector<uint8_t> frame, int width, int height) {
    for (int32_t i = 0; i < state.detectionCount; ++i) {
        int cx, cy, r;
        if (boxPlacement(state.detections[i], width, height, cx, cy, r)) drawBox(frame.data(), width, height, cx, cy, r);
    }
    drawThumbnails(frame.data(), width, height, state.candidates, state.detections, state.detectionCount);
    return frame;
}

constexpr double kPassAll = 1000.0; // a first-stage threshold every window with contrast passes

struct RefusalCase {
    const char* name;
    int width, height;
    FrameStatus status;
};

// Refused frames: a clear status, first-stage count 0, the frame and the
// state untouched.
TEST(ProcessFrameTest, RefusedFramesAreLeftAlone) {
    const RefusalCase cases[] = {
        {"zero width", 0, 40, FrameStatus::badSize},
        {"zero height", 40, 0, FrameStatus::badSize},
        {"negative width", -40, 30, FrameStatus::badSize},
        {"top-down picture", 40, -30, FrameStatus::badSize},
        {"one column too wide", 65, 48, FrameStatus::tooLarge},
        {"one row too high", 64, 49, FrameStatus::tooLarge},
        {"far too large", 640, 480, FrameStatus::tooLarge},
        {"huge", INT_MAX, INT_MAX, FrameStatus::tooLarge},
    };
    Detector detector(kPassAll, {biasOnly(0.5)}, 64, 48);
    std::vector<uint8_t> frame = frameFromGrey(test::noiseImage(64, 48, 3), 64, 48);
    // A known first frame, so that a refused frame visibly leaves its results.
    int count = -1;
    ASSERT_EQ(processFrame(detector.state, frame.data(), 64, 48, count, 0), FrameStatus::ok);
    ASSERT_GT(count, 0);
    const std::vector<uint8_t> before = frame;
    const int32_t candidates = detector.state.candidateCount;
    const int32_t detections = detector.state.detectionCount;
    for (const RefusalCase& c : cases) {
        int firstStageCount = 12345;
        EXPECT_EQ(processFrame(detector.state, frame.data(), c.width, c.height, firstStageCount, 0), c.status) << c.name;
        EXPECT_EQ(firstStageCount, 0) << c.name;
        EXPECT_TRUE(frame == before) << c.name << ": the frame was changed";
        EXPECT_EQ(detector.state.candidateCount, candidates) << c.name;
        EXPECT_EQ(detector.state.detectionCount, detections) << c.name;
    }
    // The capacity itself is accepted.
    int firstStageCount = -1;
    EXPECT_EQ(processFrame(detector.state, frame.data(), 64, 48, firstStageCount, 0), FrameStatus::ok);
    EXPECT_EQ(firstStageCount, windowCount(64, 48));
}

TEST(ProcessFrameTest, StateWithoutModelIsRefused) {
    std::vector<uint8_t> frame = frameFromGrey(test::noiseImage(40, 30, 4), 40, 30);
    const std::vector<uint8_t> before = frame;
    DetectorState empty{};
    int firstStageCount = 99;
    EXPECT_EQ(processFrame(empty, frame.data(), 40, 30, firstStageCount, 0), FrameStatus::notLoaded);
    EXPECT_EQ(firstStageCount, 0);

    DetectorState released{};
    test::TempFile model("released.mat");
    test::writeModel(model.path(), modelVariables(0.0, {}));
    ASSERT_TRUE(loadModel(released, model.path().c_str(), 64, 48));
    releaseModel(released);
    firstStageCount = 99;
    EXPECT_EQ(processFrame(released, frame.data(), 40, 30, firstStageCount, 0), FrameStatus::notLoaded);
    EXPECT_EQ(firstStageCount, 0);
    EXPECT_TRUE(frame == before);

    const FrameStatus statuses[] = {FrameStatus::ok, FrameStatus::notLoaded, FrameStatus::tooLarge,
                                    FrameStatus::badSize};
    for (FrameStatus a : statuses) {
        EXPECT_GT(std::strlen(frameStatusText(a)), 0u);
        for (FrameStatus b : statuses)
            if (a != b) {
                EXPECT_STRNE(frameStatusText(a), frameStatusText(b));
            }
    }
}

struct LevelTableCase {
    int width, height;
    PyramidLevel levels[kLevelCount];
};

TEST(ProcessFrameTest, LevelTableOfTheFrame) {
    const LevelTableCase cases[] = {
        {160, 120, {{160, 120}, {120, 90}, {90, 68}, {68, 51}, {51, 38}, {38, 28},
                    {28, 21}, {21, 16}, {16, 12}, {12, 9}, {9, 7}, {7, 5}}},
        {320, 240, {{320, 240}, {240, 180}, {180, 135}, {135, 101}, {101, 76}, {76, 57},
                    {57, 43}, {43, 32}, {32, 24}, {24, 18}, {18, 14}, {14, 10}}},
    };
    Detector detector(0.0, {}, 320, 240);
    for (const LevelTableCase& c : cases) {
        std::vector<uint8_t> frame = frameFromGrey(test::noiseImage(c.width, c.height, 8), c.width, c.height);
        int count = 0;
        ASSERT_EQ(processFrame(detector.state, frame.data(), c.width, c.height, count, 0), FrameStatus::ok);
        for (int k = 0; k < kLevelCount; ++k) {
            EXPECT_EQ(detector.state.levels[k].width, c.levels[k].width) << c.width << " x " << c.height << ", level " << k;
            EXPECT_EQ(detector.state.levels[k].height, c.levels[k].height) << c.width << " x " << c.height << ", level " << k;
        }
    }
}

// Stage k of the generated model has no hidden units and the bias k / 4,
// so a candidate's score names the last stage that scored it; stages 7 to
// 10 have the bias -1 and would reject everything if they ran.
std::vector<GeneratedStage> scheduleModel(int n) {
    std::vector<GeneratedStage> stages;
    for (int k = 1; k <= n; ++k) stages.push_back(biasOnly(k <= 6 ? 0.25 * k : -1.0));
    return stages;
}

struct ScheduleCase {
    int n;
    int lastStage;   // the last stage that runs
    bool biased;     // whether that stage gets the user bias
    float score;     // every detection's score with a user bias of 3
    bool rejectedByNegativeBias; // no detection with a user bias of -20
};

// The schedule by stage count: stage 1 always (an empty entry when the
// model has none), stage 2 before grouping, 3 to 5 after it, the sixth as
// the final stage after normalisation, and never a seventh.  Only the last
// stage to run gets the user bias, and only from 4 stages up.  The frame is
// 48 x 40 of seeded noise: 660 + 216 + 45 windows on levels 0 to 2, all
// passing the first stage, touching, so one group per level.
TEST(ProcessFrameTest, StageScheduleByStageCount) {
    const ScheduleCase cases[] = {
        {0, 1, false, 0.0f, false}, {1, 1, false, 1.0f, false},  {2, 2, false, 1.0f, false},
        {3, 3, false, 0.75f, false}, {4, 4, true, 1.3f, true},   {5, 5, true, 1.55f, true},
        {6, 6, true, 1.8f, true},   {7, 6, true, 1.8f, true},    {8, 6, true, 1.8f, true},
        {9, 6, true, 1.8f, true},   {10, 6, true, 1.8f, true},
    };
    const int w = 48, h = 40;
    // Noise of half the full range, so that no re-extracted patch has by
    // chance the normalised inverse deviation.
    std::vector<uint8_t> grey = test::noiseImage(w, h, 21);
    for (uint8_t& v : grey) v = static_cast<uint8_t>(v / 2);
    const std::vector<uint8_t> original = frameFromGrey(grey, w, h);
    ASSERT_EQ(windowCount(w, h), 921);
    for (const ScheduleCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " stages");
        Detector detector(kPassAll, scheduleModel(c.n));
        for (int userBias : {3, -20}) {
            SCOPED_TRACE(testing::Message() << "user bias " << userBias);
            std::vector<uint8_t> frame = original;
            int firstStageCount = -1;
            FrameTrace trace{};
            ASSERT_EQ(processFrame(detector.state, frame.data(), w, h, firstStageCount, userBias, &trace), FrameStatus::ok);
            EXPECT_EQ(firstStageCount, 921);
            EXPECT_EQ(trace.firstStage, 921);
            for (int k = 1; k <= 6; ++k) {
                const bool ran = k <= c.lastStage && (k <= 2 || c.n >= k);
                EXPECT_EQ(trace.afterStage[k - 1] != -1, ran) << "stage " << k;
            }
            if (c.n == 0) {
                EXPECT_EQ(trace.afterStage[0], 0) << "the empty stage rejects every candidate";
                EXPECT_EQ(trace.groups, 0);
                EXPECT_EQ(detector.state.detectionCount, 0);
                continue;
            }
            EXPECT_EQ(trace.afterStage[0], 921);
            if (c.n >= 2) {
                EXPECT_EQ(trace.afterStage[1], 921);
            }
            EXPECT_EQ(trace.groups, 3) << "one group per level";
            EXPECT_EQ(trace.droppedGroups, 0);
            const bool rejected = userBias < 0 && c.rejectedByNegativeBias;
            EXPECT_EQ(trace.beforeOverlaps, rejected ? 0 : 3);
            ASSERT_EQ(detector.state.detectionCount > 0, !rejected);
            const float expected = userBias > 0 || !c.biased ? c.score : 0.0f;
            for (int32_t i = 0; i < detector.state.detectionCount; ++i)
                EXPECT_EQ(floatBits(detector.state.detections[i].score), floatBits(expected)) << "detection " << i;
            // The normalisation runs exactly when the final stage does.
            for (int32_t i = 0; i < detector.state.candidateCount; ++i)
                EXPECT_EQ(detector.state.candidates[i].invDev == kNormalisedInvDev, c.n >= 6) << "candidate " << i;
        }
    }
}

// Whatever the user bias, every stage keeps the bias it was loaded with, bit
// for bit, and its whole record with it.
TEST(ProcessFrameTest, StageBiasIsLeftAsLoaded) {
    const double biases[] = {0.1, 0.7, 1e-7, 0.3, 2.2, 0.9, -0.1};
    for (int n : {3, 4, 5, 6, 7}) {
        std::vector<GeneratedStage> stages;
        for (int k = 0; k < n; ++k) stages.push_back(biasOnly(biases[k]));
        Detector detector(kPassAll, stages);
        NetStage loaded[kMaxStages];
        std::copy(detector.state.stages, detector.state.stages + kMaxStages, loaded);
        for (int k = 0; k < n; ++k) ASSERT_EQ(loaded[k].bias, float(biases[k])) << n << " stages, stage " << k + 1;
        const std::vector<uint8_t> original = frameFromGrey(test::noiseImage(48, 40, 22), 48, 40);
        for (int userBias : {-1000000, -7, -1, 0, 1, 13, 1000000}) {
            std::vector<uint8_t> frame = original;
            int count = 0;
            ASSERT_EQ(processFrame(detector.state, frame.data(), 48, 40, count, userBias), FrameStatus::ok);
            for (int k = 0; k < kMaxStages; ++k) {
                const NetStage& now = detector.state.stages[k];
                EXPECT_EQ(floatBits(now.bias), floatBits(loaded[k].bias)) << n << " stages, user bias " << userBias
                                                                           << ", stage " << k + 1;
                EXPECT_TRUE(now.nhidden == loaded[k].nhidden && now.inputWeights == loaded[k].inputWeights &&
                            now.hiddenWeights == loaded[k].hiddenWeights && now.weightSum == loaded[k].weightSum &&
                            now.weightSquareSum == loaded[k].weightSquareSum &&
                            floatBits(now.dequantScale) == floatBits(loaded[k].dequantScale))
                    << n << " stages, user bias " << userBias << ", stage " << k + 1;
            }
        }
    }
}

struct DeadCase {
    const char* name;
    std::vector<GeneratedStage> stages;
    int userBias;
    bool detections;
};

// Scores of exactly 0, -0 and not a number are all dead at the end, and a
// stage before the last takes no user bias to rescue anything.  The
// first-stage count is reported whatever happens later.
TEST(ProcessFrameTest, OnlyPositiveScoresBecomeDetections) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<GeneratedStage> upTo3 = {biasOnly(1), biasOnly(1), biasOnly(1)};
    auto withFourth = [&](double bias) {
        std::vector<GeneratedStage> s = upTo3;
        s.push_back(biasOnly(bias));
        return s;
    };
    const DeadCase cases[] = {
        {"last score 0", withFourth(0.0), 0, false},
        {"last score -0", withFourth(-0.0), 0, false},
        {"last score not a number", withFourth(nan), 0, false},
        {"not a number, whatever the user bias", withFourth(nan), 50, false},
        {"last score tiny", withFourth(1e-30), 0, true},
        {"user bias lifts the last stage", withFourth(-0.05), 1, true},
        {"user bias sinks the last stage", withFourth(0.05), -1, false},
        {"stage 1 rejects everything", {biasOnly(-1)}, 0, false},
        {"stage 2 rejects everything", {biasOnly(1), biasOnly(-1)}, 1000, false},
        {"stage 3 is never biased", {biasOnly(1), biasOnly(1), biasOnly(0)}, 1000, false},
        {"a stage before the last is not biased", {biasOnly(1), biasOnly(1), biasOnly(1), biasOnly(-1), biasOnly(1)}, 50,
         false},
        {"the final stage is biased",
         {biasOnly(1), biasOnly(1), biasOnly(1), biasOnly(1), biasOnly(1), biasOnly(-0.25)}, 3, true},
    };
    const std::vector<uint8_t> original = frameFromGrey(test::noiseImage(48, 40, 23), 48, 40);
    for (const DeadCase& c : cases) {
        Detector detector(kPassAll, c.stages);
        std::vector<uint8_t> frame = original;
        int firstStageCount = -1;
        FrameTrace trace{};
        ASSERT_EQ(processFrame(detector.state, frame.data(), 48, 40, firstStageCount, c.userBias, &trace),
                  FrameStatus::ok)
            << c.name;
        EXPECT_EQ(firstStageCount, 921) << c.name;
        EXPECT_EQ(detector.state.detectionCount > 0, c.detections) << c.name;
        EXPECT_EQ(trace.beforeOverlaps > 0, c.detections) << c.name;
        for (int32_t i = 0; i < detector.state.detectionCount; ++i)
            EXPECT_GT(detector.state.detections[i].score, 0.0f) << c.name;
        if (!c.detections) {
            EXPECT_TRUE(frame == original) << c.name << ": nothing to draw";
        }
    }
}

struct BoxCase {
    const char* name;
    float x, y, size;
    bool drawn;
    int cx, cy, r;
};

// The filter on a 40 x 30 frame: margin m = trunc(0.51 size + 0.5), centre
// rounded half up, boxed when m <= cx < 40 - m, m <= cy < 30 - m and size
// >= 10; half side trunc(0.5 size + 0.5).
TEST(ProcessFrameTest, DrawingFilterBoundaries) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const BoxCase cases[] = {
        {"size 9.99 is never boxed", 20, 15, 9.99f, false, 20, 15, 5},
        {"size 10 in the middle", 20, 15, 10, true, 20, 15, 5},
        {"size 10, left margin", 5, 15, 10, true, 5, 15, 5},
        {"size 10, one left of the margin", 4, 15, 10, false, 4, 15, 5},
        {"size 10, right margin", 34, 15, 10, true, 34, 15, 5},
        {"size 10, one right of the margin", 35, 15, 10, false, 35, 15, 5},
        {"size 10, top margin", 20, 5, 10, true, 20, 5, 5},
        {"size 10, one above the margin", 20, 4, 10, false, 20, 4, 5},
        {"size 10, bottom margin", 20, 24, 10, true, 20, 24, 5},
        {"size 10, one below the margin", 20, 25, 10, false, 20, 25, 5},
        {"centre 4.5 rounds up to 5", 4.5f, 15, 10, true, 5, 15, 5},
        {"centre 4.49 rounds down to 4", 4.49f, 15, 10, false, 4, 15, 5},
        {"centre 34.5 rounds up to 35", 34.5f, 24.49f, 10, false, 35, 24, 5},
        {"size 10.5: margin 5, half side 5", 5, 15, 10.5f, true, 5, 15, 5},
        {"size 11: margin 6", 5, 15, 11, false, 5, 15, 6},
        {"size 11: margin 6, half side 6", 6, 23, 11, true, 6, 23, 6},
        {"size 19: margin 10, half side 10", 10, 19, 19, true, 10, 19, 10},
        {"size 19, one left of the margin", 9, 15, 19, false, 9, 15, 10},
        {"size 19, last column", 29, 15, 19, true, 29, 15, 10},
        {"size 19, one row too low", 29, 20, 19, false, 29, 20, 10},
        {"size 20.6: margin 11, half side 10", 11, 15, 20.6f, true, 11, 15, 10},
        {"size 30 leaves no room in 30 rows", 20, 15, 30, false, 20, 15, 15},
        // 0.51 x 18.627451 + 0.5 is just below 10 in double precision (and
        // rounds to 10 in single precision): margin 9.
        {"size 18.627451: margin 9", 9, 15, 18.6274509f, true, 9, 15, 9},
        {"size 18.627451, right margin", 30, 20, 18.6274509f, true, 30, 20, 9},
        {"size 18.627451, one right of it", 31, 20, 18.6274509f, false, 31, 20, 9},
        {"size not a number", 20, 15, nan, false, 20, 15, 0},
    };
    ASSERT_EQ(int(18.6274509f * 0.51f + 0.5f), 10) << "the fixture must tell the precisions apart";
    for (const BoxCase& c : cases) {
        const Detection d{c.x, c.y, c.size, 0.0f, 1.0f, 0};
        int cx = -1, cy = -1, r = -1;
        EXPECT_EQ(boxPlacement(d, 40, 30, cx, cy, r), c.drawn) << c.name;
        EXPECT_EQ(cx, c.cx) << c.name;
        EXPECT_EQ(cy, c.cy) << c.name;
        if (!std::isnan(c.size)) {
            EXPECT_EQ(r, c.r) << c.name;
        }
    }
    // The half side never exceeds the margin, so a box that passes lies in
    // the picture.
    for (int hundredths = 1000; hundredths <= 60000; ++hundredths) {
        const float size = float(hundredths) / 100.0f;
        const Detection d{0.0f, 0.0f, size, 0.0f, 1.0f, 0};
        int cx, cy, r;
        boxPlacement(d, 1000, 1000, cx, cy, r);
        ASSERT_LE(r, int(double(size) * 0.51 + 0.5)) << "size " << size;
    }
}

// A frame less than 19 rows high gets no thumbnails.
TEST(ProcessFrameTest, NoThumbnailsOnShortFrames) {
    Candidate candidate = test::candidateWith(200, 0.0f, 0.0f, 1.0f);
    const Detection detection{10.0f, 9.0f, 19.0f, 0.0f, 1.0f, 0};
    for (int height : {1, 17, 18}) {
        std::vector<uint8_t> frame(size_t(3 * 60 * height), 7);
        drawThumbnails(frame.data(), 60, height, &candidate, &detection, 1);
        EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint8_t v) { return v == 7; })) << "height " << height;
    }
    std::vector<uint8_t> frame(size_t(3 * 60 * 19), 7);
    drawThumbnails(frame.data(), 60, 19, &candidate, &detection, 1);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 200), 3 * 361) << "one thumbnail on a 19-row frame";
}

struct TinyCase {
    int width, height;
    int firstStage;
};

// Frames at and below one window: the driver runs, counts what there is,
// and draws only what its filter and the thumbnail rule allow.
TEST(ProcessFrameTest, FramesOfAboutOneWindow) {
    const TinyCase cases[] = {{1, 1, 0}, {18, 40, 0}, {40, 18, 0}, {19, 19, 1}, {20, 19, 2}, {19, 20, 2}, {21, 21, 9}};
    Detector detector(kPassAll, {biasOnly(0.5)}, 64, 48);
    for (const TinyCase& c : cases) {
        const std::vector<uint8_t> original = frameFromGrey(test::noiseImage(c.width, c.height, 31), c.width, c.height);
        std::vector<uint8_t> frame = original;
        int firstStageCount = -1;
        ASSERT_EQ(processFrame(detector.state, frame.data(), c.width, c.height, firstStageCount, 0), FrameStatus::ok)
            << c.width << " x " << c.height;
        EXPECT_EQ(firstStageCount, c.firstStage) << c.width << " x " << c.height;
        EXPECT_EQ(detector.state.detectionCount, c.firstStage > 0 ? 1 : 0) << c.width << " x " << c.height;
        EXPECT_TRUE(frame == expectedDrawing(detector.state, original, c.width, c.height)) << c.width << " x " << c.height;
    }
}

// A picture whose grey image is bright only at even columns of even rows.
// The windows centred there form one of four phases; a first stage that
// passes everything yields the first 50000 windows of level 0, and a stage-1
// unit whose weights are the standardised patch of that phase keeps only
// them.  They are two pixels apart, so each is a group of its own: more
// groups than the detection list holds.
TEST(ProcessFrameTest, DetectionListCapThroughTheDriver) {
    const int w = 640, h = 480;
    std::vector<uint8_t> grey(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) grey[size_t(y * w + x)] = x % 2 == 0 && y % 2 == 0 ? 255 : 0;

    // Window pixel (r, c) of a window centred at even (x, y) is bright when
    // r and c are odd: 81 bright pixels of 361.
    double mean = 255.0 * 81 / 361;
    double deviation = std::sqrt(255.0 * 255.0 * 81 / 361 - mean * mean);
    GeneratedStage unit{1, std::vector<double>(kWindowPixels), {1.0}, -0.5};
    for (int j = 0; j < kWindowPixels; ++j) {
        const int r = j % kWindow, c = j / kWindow;
        unit.winput[size_t(j)] = ((r % 2 == 1 && c % 2 == 1 ? 255.0 : 0.0) - mean) / deviation;
    }
    Detector detector(kPassAll, {unit});

    int expectedGroups = 0, scanned = 0;
    for (int y = 9; y <= h - 10 && scanned < kCandidateCapacity; ++y)
        for (int x = 9; x <= w - 10 && scanned < kCandidateCapacity; ++x, ++scanned)
            expectedGroups += x % 2 == 0 && y % 2 == 0;
    ASSERT_GT(expectedGroups, kDetectionCapacity);

    std::vector<uint8_t> frame = frameFromGrey(grey, w, h);
    int firstStageCount = 0;
    FrameTrace trace{};
    ASSERT_EQ(processFrame(detector.state, frame.data(), w, h, firstStageCount, 0, &trace), FrameStatus::ok);
    EXPECT_EQ(firstStageCount, kCandidateCapacity);
    EXPECT_EQ(trace.afterStage[0], expectedGroups) << "the stage keeps exactly the one phase";
    EXPECT_EQ(trace.groups, expectedGroups);
    EXPECT_EQ(trace.droppedGroups, expectedGroups - kDetectionCapacity);
    EXPECT_EQ(detector.state.droppedGroups, expectedGroups - kDetectionCapacity);
    EXPECT_EQ(detector.state.candidateCount, kDetectionCapacity);
    EXPECT_EQ(trace.beforeOverlaps, kDetectionCapacity);
    EXPECT_GE(detector.state.detectionCount, 1);
    EXPECT_LE(detector.state.detectionCount, kDetectionCapacity);
    // The kept groups are the first in group order: the top rows.
    EXPECT_EQ(detector.state.candidates[0].x, 10);
    EXPECT_EQ(detector.state.candidates[0].y, 10);
    EXPECT_EQ(detector.state.candidates[kDetectionCapacity - 1].y, 10 + 2 * ((kDetectionCapacity - 1) / 311));
}

// A generated model whose six stages pass every candidate with contrast:
// three units each with seeded weights, output weights of at most 0.4 in
// size, and a bias of 1.  A seventh stage would reject everything.
std::vector<GeneratedStage> passingModel() {
    std::vector<GeneratedStage> stages;
    for (int k = 1; k <= 6; ++k) {
        GeneratedStage s{3, std::vector<double>(3 * kWindowPixels), {0.4, -0.3, 0.2}, 1.0};
        const std::vector<uint8_t> noise = test::noiseImage(3, kWindowPixels, 600 + uint32_t(k));
        for (size_t i = 0; i < s.winput.size(); ++i) s.winput[i] = (noise[i] - 127.5) / 127.5 * (1.0 + 0.1 * k);
        stages.push_back(s);
    }
    stages.push_back(biasOnly(-5.0));
    return stages;
}

// The whole path composed from the stage entries in the documented order,
// for comparison with the driver.
void composedPipeline(DetectorState& state, std::vector<uint8_t>& frame, int width, int height, int userBias,
                      int& firstStageCount) {
    std::vector<uint8_t> grey(size_t(width) * height);
    convertToGrey(frame.data(), width, height, grey.data());
    test::buildLevels(state, grey.data(), width, height);
    scanFirstStage(state.levels, state.levelImages, state.meanImages, state.invDevImages, state.candidates, state.candidateCapacity,
                   state.candidateCount, state.droppedCandidates, state.fb, state.scratch);
    firstStageCount = state.candidateCount;
    const int n = state.nfullstages;
    auto biased = [userBias](NetStage stage) {
        stage.bias = float(double(stage.bias) + double(userBias) * 0.1);
        return stage;
    };
    evaluateStage(state.candidates, state.candidateCount, state.stages[0]);
    if (n > 1) evaluateStage(state.candidates, state.candidateCount, state.stages[1]);
    groupCandidates(state.candidates, state.candidateCount, state.detections, state.detectionCapacity, state.detectionCount, height,
                    state.droppedGroups, state.scratch);
    reextractPatches(state.detections, state.detectionCount, state.candidates, state.candidateCount, state.halfImages,
                     width, height);
    if (n > 2) evaluateStage(state.candidates, state.candidateCount, state.stages[2]);
    if (n > 3) evaluateStage(state.candidates, state.candidateCount, n == 4 ? biased(state.stages[3]) : state.stages[3]);
    if (n > 4) evaluateStage(state.candidates, state.candidateCount, n == 5 ? biased(state.stages[4]) : state.stages[4]);
    if (n > 5) {
        normalisePatches(state.candidates, state.candidateCount);
        evaluateFinalStage(state.candidates, state.candidateCount, biased(state.stages[5]));
    }
    state.detectionCount = 0;
    for (int32_t i = 0; i < state.candidateCount; ++i) {
        const Candidate& c = state.candidates[i];
        if (!(c.score > 0.0f)) continue;
        Detection& d = state.detections[state.detectionCount++];
        d.x = float(c.x);
        d.y = float(c.y);
        d.size = float(c.levelOrSize);
        d.score = c.score;
        d.candidateIndex = i;
    }
    eliminateOverlaps(state.detections, state.detectionCount, state.scratch.removed, state.scratch.mergeCount);
    frame = expectedDrawing(state, frame, width, height);
}

// The driver's results, compared field by field (the stale grouping weight
// of the detections aside).
void expectSameResults(const DetectorState& a, const DetectorState& b, const char* what) {
    ASSERT_EQ(a.candidateCount, b.candidateCount) << what;
    ASSERT_EQ(a.detectionCount, b.detectionCount) << what;
    for (int32_t i = 0; i < a.candidateCount; ++i)
        EXPECT_TRUE(test::sameCandidate(a.candidates[i], b.candidates[i])) << what << ", candidate " << i;
    for (int32_t i = 0; i < a.detectionCount; ++i) {
        const Detection& p = a.detections[i];
        const Detection& q = b.detections[i];
        EXPECT_EQ(floatBits(p.x), floatBits(q.x)) << what << ", detection " << i;
        EXPECT_EQ(floatBits(p.y), floatBits(q.y)) << what << ", detection " << i;
        EXPECT_EQ(floatBits(p.size), floatBits(q.size)) << what << ", detection " << i;
        EXPECT_EQ(floatBits(p.score), floatBits(q.score)) << what << ", detection " << i;
        EXPECT_EQ(p.candidateIndex, q.candidateIndex) << what << ", detection " << i;
    }
}

// Runs a frame end to end with the passing model and checks what must hold
// of any picture: every stage passes every candidate, every group becomes a
// detection before the overlaps are merged, the driver does what the stage
// entries do in order, both kernel tables agree, and a second run of the
// same frame gives the same.
void checkEndToEnd(const std::vector<uint8_t>& original, int width, int height, double fb, int userBias) {
    Detector detector(fb, passingModel(), width, height);
    Detector composed(fb, passingModel(), width, height);
    std::vector<uint8_t> frame = original;
    int firstStageCount = -1;
    FrameTrace trace{};
    ASSERT_EQ(processFrame(detector.state, frame.data(), width, height, firstStageCount, userBias, &trace),
              FrameStatus::ok);
    ASSERT_GT(firstStageCount, 0);
    ASSERT_LT(firstStageCount, kCandidateCapacity) << "the threshold lets too much through to spread over the levels";
    EXPECT_EQ(trace.firstStage, firstStageCount);
    EXPECT_EQ(trace.afterStage[0], firstStageCount);
    EXPECT_EQ(trace.afterStage[1], firstStageCount);
    ASSERT_GT(trace.groups, 1);
    EXPECT_LE(trace.groups, kDetectionCapacity);
    for (int k = 3; k <= 6; ++k) EXPECT_EQ(trace.afterStage[k - 1], trace.groups) << "stage " << k;
    EXPECT_EQ(trace.beforeOverlaps, trace.groups);
    EXPECT_GE(trace.detections, 1);
    EXPECT_LE(trace.detections, trace.beforeOverlaps);
    EXPECT_EQ(trace.detections, detector.state.detectionCount);
    EXPECT_FALSE(frame == original) << "nothing was drawn";
    for (int32_t i = 0; i < detector.state.candidateCount; ++i)
        for (uint8_t p : detector.state.candidates[i].patch) ASSERT_LE(p, 254) << "candidate " << i << " is not normalised";

    std::vector<uint8_t> composedFrame = original;
    int composedCount = -1;
    composedPipeline(composed.state, composedFrame, width, height, userBias, composedCount);
    EXPECT_EQ(composedCount, firstStageCount);
    expectSameResults(detector.state, composed.state, "driver against the stages in order");
    EXPECT_TRUE(frame == composedFrame) << "the driver draws other than its stages say";

    test::forEachKernelTable([&] {
        std::vector<uint8_t> again = original;
        int count = -1;
        ASSERT_EQ(processFrame(composed.state, again.data(), width, height, count, userBias), FrameStatus::ok);
        EXPECT_EQ(count, firstStageCount);
        expectSameResults(detector.state, composed.state, "second run");
        EXPECT_TRUE(again == frame) << "a second run of the frame draws differently";
    });
}

// A 160 x 120 frame of a bright disc with a darker band across it, on a
// gradient, with a little noise.
std::vector<uint8_t> syntheticPicture() {
    const int w = 160, h = 120;
    const std::vector<uint8_t> noise = test::noiseImage(w, h, 77);
    std::vector<uint8_t> grey(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = std::hypot(x - 70.0, y - 55.0);
            int v = 40 + x / 4 + (d < 30 ? 120 : 0) - (d < 30 && y > 45 && y < 52 ? 80 : 0) + noise[size_t(y * w + x)] % 16;
            grey[size_t(y * w + x)] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    return frameFromGrey(grey, w, h);
}

TEST(ProcessFrameTest, EndToEndOnASyntheticPicture) {
    checkEndToEnd(syntheticPicture(), 160, 120, -0.5, 2);
}

// A third stage that rejects about half of the groups: each detection then
// names its own candidate, not its place in the list, and the thumbnails
// show that candidate's patch.
TEST(ProcessFrameTest, DetectionsNameTheirCandidates) {
    const int w = 160, h = 120;
    const std::vector<uint8_t> original = syntheticPicture();
    GeneratedStage unit{1, std::vector<double>(kWindowPixels), {1.0}, 0.0};
    const std::vector<uint8_t> noise = test::noiseImage(kWindow, kWindow, 55);
    for (int j = 0; j < kWindowPixels; ++j) unit.winput[size_t(j)] = (noise[size_t(j)] - 127.5) / 60.0;
    std::vector<GeneratedStage> stages = {biasOnly(1), biasOnly(1), unit};

    // The unit's outputs on this picture decide the bias: minus the median.
    std::vector<float> outputs;
    {
        Detector probe(-0.5, stages, w, h);
        std::vector<uint8_t> frame = original;
        int count = 0;
        ASSERT_EQ(processFrame(probe.state, frame.data(), w, h, count, 0), FrameStatus::ok);
        for (int32_t i = 0; i < probe.state.candidateCount; ++i) outputs.push_back(probe.state.candidates[i].score);
    }
    ASSERT_GE(outputs.size(), 4u);
    std::sort(outputs.begin(), outputs.end());
    stages[2].bias = -double(outputs[outputs.size() / 2]);

    Detector detector(-0.5, stages, w, h);
    std::vector<uint8_t> frame = original;
    int firstStageCount = 0;
    FrameTrace trace{};
    ASSERT_EQ(processFrame(detector.state, frame.data(), w, h, firstStageCount, 0, &trace), FrameStatus::ok);
    ASSERT_GT(trace.afterStage[2], 0);
    ASSERT_LT(trace.afterStage[2], trace.groups) << "the third stage must reject some groups";
    EXPECT_EQ(trace.beforeOverlaps, trace.afterStage[2]);
    int32_t previous = -1;
    for (int32_t i = 0; i < detector.state.detectionCount; ++i) {
        const Detection& d = detector.state.detections[i];
        ASSERT_GT(d.candidateIndex, previous) << "detection " << i;
        ASSERT_LT(d.candidateIndex, detector.state.candidateCount) << "detection " << i;
        const Candidate& c = detector.state.candidates[d.candidateIndex];
        EXPECT_GT(c.score, 0.0f) << "detection " << i;
        EXPECT_EQ(floatBits(d.score), floatBits(c.score)) << "detection " << i;
        previous = d.candidateIndex;
    }
    EXPECT_GT(previous, detector.state.detectionCount - 1) << "no rejected candidate lies before a detection's";

    Detector composed(-0.5, stages, w, h);
    std::vector<uint8_t> composedFrame = original;
    int composedCount = 0;
    composedPipeline(composed.state, composedFrame, w, h, 0, composedCount);
    expectSameResults(detector.state, composed.state, "driver against the stages in order");
    EXPECT_TRUE(frame == composedFrame);
}

// The user bias moves the last stage's bias by the single-precision rounding
// of bias + userBias x 0.1 formed in double: for 2.390625 and -19 that is
// 0.49062499, where single-precision steps would give 0.49062502.
TEST(ProcessFrameTest, UserBiasIsFormedInDoublePrecision) {
    const float expected = static_cast<float>(2.390625 + -19 * 0.1);
    ASSERT_NE(expected, 2.390625f + float(-19) * 0.1f) << "the fixture must tell the precisions apart";
    for (int n : {4, 5, 6}) {
        std::vector<GeneratedStage> stages(size_t(n), biasOnly(1.0));
        stages[size_t(n - 1)] = biasOnly(2.390625);
        Detector detector(kPassAll, stages);
        std::vector<uint8_t> frame = frameFromGrey(test::noiseImage(48, 40, 24), 48, 40);
        int count = 0;
        ASSERT_EQ(processFrame(detector.state, frame.data(), 48, 40, count, -19), FrameStatus::ok);
        ASSERT_GT(detector.state.detectionCount, 0) << n << " stages";
        for (int32_t i = 0; i < detector.state.detectionCount; ++i)
            EXPECT_EQ(floatBits(detector.state.detections[i].score), floatBits(expected)) << n << " stages, detection " << i;
    }
}

// The bundled photo, decoded as the programs decode it, turned into the
// bottom-up BGR frame a camera delivers.  Its 512 rows exceed the default
// capacity.
TEST(ProcessFrameTest, EndToEndOnAPhoto) {
    const std::string path = std::string(FACESCAN_SAMPLE_DIR) + "/astronaut.png";
    io::RgbImage photo;
    std::string error;
    if (!io::readImage(path, photo, error)) GTEST_SKIP() << "cannot read " << path << ": " << error;
    const int w = photo.width, h = photo.height;
    std::vector<uint8_t> frame = io::bottomUpBgrFrame(photo);
    ASSERT_EQ(w, 512);
    ASSERT_EQ(h, 512);

    {
        Detector small(-0.5, passingModel());
        std::vector<uint8_t> copy = frame;
        int firstStageCount = -1;
        EXPECT_EQ(processFrame(small.state, copy.data(), w, h, firstStageCount, 0), FrameStatus::tooLarge);
        EXPECT_EQ(firstStageCount, 0);
        EXPECT_TRUE(copy == frame);
    }
    checkEndToEnd(frame, w, h, -0.5, 2);
}

} // namespace
} // namespace facescan
