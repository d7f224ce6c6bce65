// The second phase: the grey frame shrunk by area averaging, the merge of
// two detection lists, and the driver running both passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detector/process_frame.h"
#include "detector/second_phase.h"
#include "io/image_io.h"
#include "model/model_loader.h"

namespace facescan {
namespace {

// Tests the second detection pass in three steps: hand-worked tables check shrinkGrey and then
// mergePhases on tiny inputs, and the driver is run on a real photo. The photo test runs the same
// DetectorState twice, first without and then with a SecondPhase attached, so the first list is
// copied out before the second run. In a shrink case the grey bytes lie row by row, width x height
// going in and outWidth x outHeight coming out.
struct ShrinkCase {
    const char* name;
    std::vector<uint8_t> in;
    int width, height;
    std::vector<uint8_t> out;
    int outWidth, outHeight;
};

// Worked by hand: each output pixel is the coverage-weighted mean of what
// it covers, rounded.
TEST(SecondPhaseTest, ShrinkAveragesTheAreaEachPixelCovers) {
    const std::vector<ShrinkCase> cases = {
        {"uniform stays uniform", std::vector<uint8_t>(35, 77), 7, 5, std::vector<uint8_t>(12, 77), 4, 3},
        {"halving takes 2 x 2 means", {0, 4, 10, 20, 8, 12, 30, 41}, 4, 2, {6, 25}, 2, 1},
        // 3 -> 2: the middle pixel is shared half and half: (0 + 45) / 1.5
        // and (45 + 180) / 1.5.
        {"shared pixels split", {0, 90, 180}, 3, 1, {30, 150}, 2, 1},
        {"the same size is a copy", {1, 2, 3, 4}, 2, 2, {1, 2, 3, 4}, 2, 2},
        // 5 -> 3: the middle column covers a third of pixel 1, all of 2 and
        // a third of 3: (10 + 60 + 30) / (5 / 3); the last ends on the row's
        // last pixel: (60 + 120) / (5 / 3).
        {"a column over three pixels", {0, 30, 60, 90, 120}, 5, 1, {12, 60, 108}, 3, 1},
    };
    for (const ShrinkCase& c : cases) {
        std::vector<uint8_t> out(c.out.size(), 255);
        const size_t taps = kShrinkTaps * size_t(c.outWidth);
        std::vector<float> sums(size_t(c.outWidth));
        std::vector<int32_t> columns(taps);
        std::vector<double> weights(taps);
        std::vector<uint8_t> pixels(taps);
        shrinkGrey(c.in.data(), c.width, c.height, out.data(), c.outWidth, c.outHeight,
                   ShrinkBuffers{sums.data(), columns.data(), weights.data(), pixels.data()});
        EXPECT_EQ(out, c.out) << c.name;
    }
    EXPECT_EQ(secondPhaseSize(320, 240).width, 277);
    EXPECT_EQ(secondPhaseSize(320, 240).height, 208);
    EXPECT_EQ(secondPhaseSize(1, 1).width, 1);
}

// The score is half the confidence, so the two values differ but rank detections alike.
Detection at(float x, float y, float size, float confidence) {
    Detection d{};
    d.x = x;
    d.y = y;
    d.size = size;
    d.score = confidence / 2;
    d.confidence = confidence;
    return d;
}

// The kept numbers index both lists joined, the second starting at first.size(). In the last case
// the square at 4 overlaps the one at 0 by 6 / 14 and is dropped; the one at 8 overlaps the kept
// square by only 2 / 18 and stays.
TEST(SecondPhaseTest, MergeKeepsTheMostConfidentOfOverlappingDetections) {
    const struct {
        const char* name;
        std::vector<Detection> first, second;
        std::vector<int32_t> kept;
    } cases[] = {
        {"both empty", {}, {}, {}},
        {"the second pass is more confident", {at(50, 50, 20, 1)}, {at(52, 50, 22, 2)}, {1}},
        {"apart, both kept in confidence order", {at(50, 50, 20, 1)}, {at(150, 50, 20, 2)}, {1, 0}},
        {"a tie goes to the first pass", {at(50, 50, 20, 1)}, {at(50, 50, 20, 1)}, {0}},
        // 10-pixel squares 5 apart overlap by 1/3; 6 apart by 1/4.
        {"IoU a third", {at(0, 0, 10, 2)}, {at(5, 0, 10, 1)}, {0}},
        {"IoU a quarter", {at(0, 0, 10, 2)}, {at(6, 0, 10, 1)}, {0, 1}},
        {"only kept entries suppress", {at(0, 0, 10, 3), at(8, 0, 10, 1)}, {at(4, 0, 10, 2)}, {0, 1}},
    };
    for (const auto& c : cases) {
        // The extra entry keeps the buffer non-empty when both lists are empty.
        std::vector<int32_t> order(c.first.size() + c.second.size() + 1);
        const int32_t n = mergePhases(c.first.data(), int32_t(c.first.size()), c.second.data(), int32_t(c.second.size()),
                                      order.data());
        EXPECT_EQ(std::vector<int32_t>(order.begin(), order.begin() + n), c.kept) << c.name;
    }
}

// On the bundled photo with the committed model: the first pass is what
// one phase gives, and every one of its detections is kept or covered by a
// more confident one; the merged list has no overlapping pair.
TEST(SecondPhaseTest, TheDriverMergesBothPasses) {
    const std::string photo = std::string(FACESCAN_SAMPLE_DIR) + "/astronaut.png";
    const std::string model = std::string(FACESCAN_SAMPLE_DIR) + "/../models/korva.dat";
    io::RgbImage picture;
    std::string error;
    ASSERT_TRUE(io::readImage(photo, picture, error)) << photo << ": " << error;
    const int w = picture.width, h = picture.height;
    const std::vector<uint8_t> frame = io::bottomUpBgrFrame(picture);

    DetectorState state{};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(loadModel(state, model.c_str(), w, h));
    testing::internal::GetCapturedStderr();
    // processFrame takes a writable frame, so each run gets a fresh copy of the same picture.
    std::vector<uint8_t> once = frame;
    int firstStageCount = 0;
    FrameTrace single{}, twice{};
    ASSERT_EQ(processFrame(state, once.data(), w, h, firstStageCount, 3, &single), FrameStatus::ok);
    const std::vector<Detection> firstPass(state.detections, state.detections + state.detectionCount);
    ASSERT_FALSE(firstPass.empty()) << "the fixture needs detections";

    SecondPhase phase{};
    ASSERT_TRUE(allocateSecondPhase(phase, state));
    state.secondPhase = &phase;
    std::vector<uint8_t> both = frame;
    ASSERT_EQ(processFrame(state, both.data(), w, h, firstStageCount, 3, &twice), FrameStatus::ok);
    const std::vector<Detection> merged(state.detections, state.detections + state.detectionCount);
    // The trace describes the first pass, which attaching a second phase must leave unchanged.
    EXPECT_EQ(twice.firstStage, single.firstStage);
    EXPECT_EQ(twice.detections, single.detections);
    for (size_t i = 0; i < merged.size(); ++i) {
        // After the merge, candidateIndex is the position in the merged list.
        EXPECT_EQ(merged[i].candidateIndex, int32_t(i));
        if (i > 0) {
            EXPECT_LE(merged[i].confidence, merged[i - 1].confidence);
        }
        for (size_t j = 0; j < i; ++j) EXPECT_LT(detectionIoU(merged[i], merged[j]), kPhaseMergeIoU) << i << ", " << j;
    }
    for (const Detection& d : firstPass) {
        // A detection that survived covers itself, with an IoU of 1 and equal confidence.
        bool covered = false;
        for (const Detection& m : merged)
            covered = covered || (detectionIoU(d, m) >= kPhaseMergeIoU && m.confidence >= d.confidence);
        EXPECT_TRUE(covered) << "first-pass detection at " << d.x << ", " << d.y;
    }
    releaseSecondPhase(phase);
    releaseModel(state);
}

} // namespace
} // namespace facescan
