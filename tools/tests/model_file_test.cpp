#include <gtest/gtest.h>

#include <cmath>

#include "model/model_loader.h"
#include "tools/common/model_file.h"

namespace facescan::tools {
namespace {

// The trainer keeps centres row-major over the window, as patches are; the
// file is column-major and the loader transposes back, so each weight must
// land where the detector's patch pixel is.
TEST(ModelFile, WeightsLandOnTheirPixels) {
    Model model;
    model.fb = -0.25;
    StageWeights stage;
    stage.nhidden = 2;
    stage.centres.assign(2 * kWindowPixels, 0.0f);
    stage.centres[0 * kWindowPixels + 1] = 0.5f;              // unit 0, row 0, column 1
    stage.centres[1 * kWindowPixels + 19 * 2 + 5] = -0.25f;   // unit 1, row 2, column 5
    stage.hiddenWeights = {1.5f, -2.0f};
    stage.bias = -0.75;
    model.stages = {stage};
    DetectorState state{};
    std::string error;
    ASSERT_TRUE(loadIntoState(model, state, "/tmp/facescan-model-file-test.dat", 64, 48, error)) << error;
    EXPECT_FLOAT_EQ(state.fb, -0.25f);
    ASSERT_EQ(state.nfullstages, 1);
    const NetStage& s = state.stages[0];
    ASSERT_EQ(s.nhidden, 2);
    EXPECT_EQ(s.inputWeights[1], 127);
    EXPECT_EQ(s.inputWeights[19], 0);
    EXPECT_EQ(s.inputWeights[kWindowPixels + 19 * 2 + 5], -64);
    EXPECT_FLOAT_EQ(s.hiddenWeights[1], -2.0f);
    EXPECT_FLOAT_EQ(s.bias, -0.75f);
    EXPECT_FLOAT_EQ(s.weightSum[1], -0.25f);
    EXPECT_FLOAT_EQ(s.weightSquareSum[0], 0.25f);
    releaseModel(state);
}

TEST(ModelFile, UnwritableFileIsReported) {
    std::string error;
    EXPECT_FALSE(saveModel(Model{}, "/nonexistent-dir/korva.dat", error));
    EXPECT_NE(error.find("/nonexistent-dir/korva.dat"), std::string::npos);
}

} // namespace
} // namespace facescan::tools
