// Every model file that once crashed the reader, the loader or the detector
// it produced: each must load with its diagnostics and run a frame cleanly
// (the sanitizer build checks the "cleanly").
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <vector>

#include "detector/process_frame.h"
#include "model/mat_writer.h"
#include "model/model_loader.h"
#include "tests/test_support.h"

namespace facescan::test {
namespace {

std::vector<uint8_t> texturedFrame(int width, int height) {
    std::vector<uint8_t> frame(size_t(width) * height * 3);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 37) ^ (i >> 5));
    return frame;
}

void runOneFrame(const std::string& model) {
    DetectorState state{};
    testing::internal::CaptureStderr();
    const bool loaded = loadModel(state, model.c_str(), 40, 30);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << model;
    std::vector<uint8_t> frame = texturedFrame(40, 30);
    int firstStageCount = -1;
    EXPECT_EQ(processFrame(state, frame.data(), 40, 30, firstStageCount, 3), FrameStatus::ok) << model;
    EXPECT_GE(firstStageCount, 0);
    releaseModel(state);
}

TEST(FuzzRegressionTest, EveryFoundFileLoadsAndRuns) {
    const std::filesystem::path dir = std::filesystem::path(FACESCAN_TEST_DIR) / "fuzz-regressions";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        runOneFrame(entry.path().string());
        ++files;
    }
    EXPECT_GT(files, 0) << "no regression files in " << dir;
}

// Scores that overflow to infinity made the group centres NaN, and their
// conversion to pixel positions undefined.
TEST(FuzzRegressionTest, OverflowingScoresGiveNoUndefinedPositions) {
    const double biases[] = {1e300, -1e300, 3.4e38, std::numeric_limits<double>::infinity()};
    for (double bias : biases) {
        SCOPED_TRACE(bias);
        TempFile model("overflow.mat");
        writeModel(model.path(), {scalar("fb", 100.0), scalar("nfullstages", 6.0), scalar("net01_nhidden", 0.0),
                                  scalar("net01_bias", bias), scalar("net02_nhidden", 0.0),
                                  scalar("net02_bias", bias), scalar("net06_bias", bias)});
        runOneFrame(model.path());
    }
}

} // namespace
} // namespace facescan::test
