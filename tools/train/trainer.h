// The whole training run: first-stage threshold, then the six network
// stages one after the other, each on what the cascade so far lets through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace facescan::tools {

struct TrainOptions {
    std::string dataRoot;
    std::string output;
    uint64_t seed = 20261222;
    int threads = 10;
    std::optional<double> fixedFb;
    bool smoke = false;
    std::string resumeFrom;   // model whose first stages (and fb) are kept
    int startStage = 1;       // first stage to train; earlier ones come from resumeFrom
    // Overrides of the last stage's plan, for trying variants (0: the plan's).
    int finalUnits = 0;
    int finalSvmSamples = 0;
    int finalFramesPerFace = 0;
    int finalSceneVariants = 0;
    int finalLogisticEpochs = 0;
    bool finalHardNegatives = false;
    // How the last stage is fitted: "kernel" (the kernel machine) or
    // "gradient" (the kernel machine's units, then all parameters by
    // gradient descent on the logistic loss).
    std::string finalFit = "kernel";
    int finalEpochs = 20;
    double finalLearningRate = 0.005;
    // The last stage's faces are tighter than the other stages': a window one
    // pyramid level off the face's size is no longer a face there, and one a
    // third of a face aside is a non-face, so its score peaks where the box
    // fits rather than on the face's near misses.
    double finalPositiveIoU = 0.65;  // IoU with a face from which a last-stage sample is a face
    double finalNegativeIoU = 0.5;   // below it, a last-stage sample near a face is a non-face
    // The same for stages 3 to 5, on the re-extracted groups (0: the rule
    // every stage before the last uses).
    double groupPositiveIoU = 0.0;
    double groupNegativeIoU = 0.0;
    double blurChance = 0.0;      // share of face and scene frames softened, every stage
    double nearScale = 1.0;       // how far around a face its near-face negatives reach, every stage
    // Held-out faces the last stage keeps.  Lower than the other stages'
    // 99.5%: its bias is the detector's operating point at user bias 0.
    double finalFacePass = 0.0;   // 0: the plan's
    bool calibrateOnly = false;   // keep the resumed model's stages and set the start stage's bias again
};

bool trainModel(const TrainOptions& options, std::string& error);

} // namespace facescan::tools
