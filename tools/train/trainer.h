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
    int threads = 1;          // the program sets one per core
    std::optional<double> fixedFb;
    bool smoke = false;
    std::string resumeFrom;   // model whose first stages (and fb) are kept
    int startStage = 1;       // first stage to train; earlier ones come from resumeFrom
    // Overrides of the plan, for trying variants (0 or below: the plan's).
    int finalUnits = 0;
    int finalFramesPerFace = 0;
    int finalSceneVariants = 0;
    std::string stageUnits;   // comma-separated units of stages 1 to 6
    int epochs = 0;           // passes of gradient descent per fit
    int finalEpochs = -1;     // the same for the last stage
    int finalRounds = -1;     // bootstrapping rounds of the last stage
    std::string kernelStages; // stages (digits) whose fit starts from a kernel machine
    int svmSamples = 0;       // samples of that kernel machine
    // Squared error to +1 and -1 generalised far better to real photos than
    // the logistic loss (development set, last stage alone: 31% against
    // 24% found at 50 false positives), as the kernel machine's
    // least-squares refit did before.
    std::string loss = "squared";   // or "logistic"
    int rounds = -1;          // bootstrapping rounds per stage
    int jitter = -1;          // re-sampled face and near-face windows per face, stages 3 to 5
    int finalJitter = -1;     // the same for the last stage
    // Which windows are faces (IoU with the face at least the first value)
    // and which near-face windows are non-faces (IoU below the second), for
    // stages 1-2, 3-5 and the last.
    double positiveIoU = 0.5;
    double negativeIoU = 0.3;
    double groupPositiveIoU = 0.5;
    double groupNegativeIoU = 0.3;
    // The last stage draws the line tighter: there a window a pyramid level
    // off the face's size is no longer a face and one a third of a face
    // aside is a non-face, which measured better on real photos than
    // accepting every window grouping might give (36% against 32% found at
    // 50 false positives on the development set).
    double finalPositiveIoU = 0.65;
    double finalNegativeIoU = 0.5;
    double blurChance = 0.0;      // share of face and scene frames softened, every stage
    // How far the fitting faces are turned and squeezed sideways (the
    // held-out faces that set the biases keep the photo sets' defaults).
    double maxRotationDegrees = -1.0; // below 0: the photo sets' own, 0.26 radians
    double minSqueeze = 0.8;
    double nearScale = 1.0;       // how far around a face its near-face negatives reach, every stage
    double nearShare = 0.0;       // share of the non-face weight near-face windows carry; 0: the plan's
    // Held-out faces the last stage keeps.  Lower than the other stages'
    // 99.5%: its bias is the detector's operating point at user bias 0.
    double finalFacePass = 0.0;   // 0: the plan's
    double facePass = 0.0;        // held-out faces stages 1 to 5 keep; 0: the plan's
    bool calibrateOnly = false;
    bool withoutAligned = false;  // faces of the web photos only, without the aligned set   // keep the resumed model's stages and set the start stage's bias again
};

bool trainModel(const TrainOptions& options, std::string& error);

} // namespace facescan::tools
