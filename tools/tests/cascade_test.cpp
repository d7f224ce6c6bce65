// The tools' step-by-step run of the detector must report exactly what the
// detector's own entry reports, or what the trainer fits and the evaluator
// measures would not be what runs.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "detector/process_frame.h"
#include "model/model_loader.h"
#include "tools/common/cascade.h"
#include "tools/common/model_file.h"
#include "tools/common/photo.h"

namespace facescan::tools {
namespace {

// A picture with structure at several scales: smooth blobs and edges over
// noise, deterministic.
RgbImage testPicture(int width, int height, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> noise(-20, 20);
    RgbImage image{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double v = 128 + 60 * std::sin(x * 0.11) * std::cos(y * 0.07) + 40 * ((x / 23 + y / 17) % 2);
            for (int c = 0; c < 3; ++c) {
                image.pixels[(size_t(y) * width + x) * 3 + c] = uint8_t(std::clamp(int(v) + noise(rng) + 10 * c, 0, 255));
            }
        }
    }
    return image;
}

// A six-stage model of random units, lenient enough that candidates reach
// the last stage.
Model randomModel(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> weight(0.0f, 0.3f);
    Model model;
    model.fb = -0.3;
    for (int k = 0; k < 6; ++k) {
        StageWeights stage;
        stage.nhidden = 3;
        for (int i = 0; i < 3 * kWindowPixels; ++i) stage.centres.push_back(k == 5 ? 1.7f + weight(rng) : weight(rng));
        stage.hiddenWeights = {1.0f, 0.5f, -0.2f};
        stage.bias = k == 5 ? -1e-4 : -0.05;
        model.stages.push_back(stage);
    }
    return model;
}

TEST(Cascade, StepwiseRunGivesTheDriversDetections) {
    const Model model = randomModel(7);
    const struct {
        int width, height;
        int userBias;
    } cases[] = {{160, 120, 0}, {320, 240, 0}, {320, 240, 3}, {176, 144, -2}, {200, 150, 1}};
    int32_t detectionsSeen = 0;
    for (const auto& c : cases) {
        DetectorState driver{};
        DetectorState stepwise{};
        std::string error;
        ASSERT_TRUE(loadIntoState(model, driver, "/tmp/facescan-cascade-test-a.dat", 640, 480, error)) << error;
        ASSERT_TRUE(loadIntoState(model, stepwise, "/tmp/facescan-cascade-test-b.dat", 640, 480, error)) << error;
        const RgbImage picture = testPicture(c.width, c.height, uint64_t(c.width * 31 + c.userBias));
        std::vector<uint8_t> frame = bottomUpBgrFrame(picture);
        int firstStageCount = 0;
        ASSERT_EQ(processFrame(driver, frame.data(), c.width, c.height, firstStageCount, c.userBias),
                  FrameStatus::ok);

        const int32_t stepCount = runCascadeTo(stepwise, detectorGrey(picture), CascadePoint::finalInput);
        const auto windows =
            detectionsAtBias(finalCandidates(stepwise), shiftedBias(stepwise, double(c.userBias) * 0.1));
        EXPECT_EQ(stepCount, firstStageCount) << c.width << "x" << c.height;
        ASSERT_EQ(int32_t(windows.size()), driver.detectionCount) << c.width << "x" << c.height << " bias " << c.userBias;
        for (size_t i = 0; i < windows.size(); ++i) {
            const Detection& d = driver.detections[i];
            EXPECT_EQ(windows[i].window.x, d.x);
            EXPECT_EQ(windows[i].window.y, d.y);
            EXPECT_EQ(windows[i].window.size, d.size);
            EXPECT_EQ(windows[i].score, d.score);
        }
        detectionsSeen += driver.detectionCount;
        releaseModel(driver);
        releaseModel(stepwise);
    }
    // The comparison means something only if detections came out.
    EXPECT_GT(detectionsSeen, 0);
}

TEST(Cascade, FrameBeyondTheCapacityIsRefused) {
    DetectorState state{};
    std::string error;
    ASSERT_TRUE(loadIntoState(randomModel(3), state, "/tmp/facescan-cascade-test-c.dat", 64, 48, error)) << error;
    const struct {
        int width, height;
        int32_t expected;
    } cases[] = {{65, 48, -1}, {64, 49, -1}, {0, 10, -1}, {64, 48, 0}};
    for (const auto& c : cases) {
        GreyImage grey{c.width, c.height, std::vector<uint8_t>(size_t(c.width) * size_t(c.height), 128)};
        state.candidateCount = 77;
        // A flat picture has no candidates, so a fitting frame returns 0.
        EXPECT_EQ(runCascadeTo(state, grey, CascadePoint::finalInput), c.expected) << c.width << "x" << c.height;
        EXPECT_EQ(state.candidateCount, 0) << c.width << "x" << c.height;
    }
    releaseModel(state);
}

TEST(Cascade, DetectorGreyIsThePhotoMirrored) {
    RgbImage photo{3, 2, {10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40, 50, 50, 50, 60, 60, 60}};
    const GreyImage grey = detectorGrey(photo);
    // Grey values of a neutral pixel come back unchanged; row order is kept,
    // columns are reversed.
    const std::vector<uint8_t> expected{30, 20, 10, 60, 50, 40};
    EXPECT_EQ(grey.pixels, expected);
}

} // namespace
} // namespace facescan::tools
