// facescan-train: rebuilds the detector model from the photo sets.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/train/trainer.h"

int main(int argc, char** argv) {
    using namespace facescan::tools;
    TrainOptions options;
    options.dataRoot = std::filesystem::weakly_canonical(FACESCAN_DEFAULT_DATA_ROOT).string();
    options.output = FACESCAN_DEFAULT_MODEL;
    CLI::App app{"Trains the detector's network stages and writes the model file."};
    app.add_option("--data", options.dataRoot, "data root")->capture_default_str();
    app.add_option("-o,--output", options.output, "model file to write")->capture_default_str();
    app.add_option("--seed", options.seed, "random seed")->capture_default_str();
    app.add_option("--threads", options.threads, "worker threads")->capture_default_str();
    app.add_option("--fb", options.fixedFb, "first-stage threshold instead of choosing one");
    app.add_option("--resume-from", options.resumeFrom, "keep fb and the stages before --start-stage from this model");
    app.add_option("--start-stage", options.startStage, "first stage to train")->check(CLI::Range(1, 6));
    app.add_option("--final-units", options.finalUnits, "units of the last stage");
    app.add_option("--final-svm-samples", options.finalSvmSamples, "samples of the last stage's kernel machine");
    app.add_option("--final-frames-per-face", options.finalFramesPerFace, "augmented frames per face for the last stage");
    app.add_option("--final-scene-variants", options.finalSceneVariants, "frames per scene photo for the last stage");
    app.add_option("--final-logistic-epochs", options.finalLogisticEpochs, "logistic passes over the last stage's weights");
    app.add_flag("--final-hard-negatives", options.finalHardNegatives, "bootstrap the last stage's kernel machine");
    app.add_option("--final-fit", options.finalFit,
                   "how the last stage is fitted: kernel, or gradient (descent from the kernel machine's units)")
        ->check(CLI::IsMember({"kernel", "gradient"}))
        ->capture_default_str();
    app.add_option("--final-epochs", options.finalEpochs, "passes of gradient descent for --final-fit gradient")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--final-learning-rate", options.finalLearningRate,
                   "step of gradient descent, relative to the parameters' size")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--blur", options.blurChance, "share of training frames softened")->capture_default_str();
    app.add_option("--near-scale", options.nearScale, "face box enlargement for near-face negatives")->capture_default_str();
    app.add_option("--final-positive-iou", options.finalPositiveIoU, "IoU that makes a last-stage face")->capture_default_str();
    app.add_option("--final-negative-iou", options.finalNegativeIoU, "IoU below which a last-stage window is a non-face")
        ->capture_default_str();
    app.add_option("--group-positive-iou", options.groupPositiveIoU, "IoU that makes a face for stages 3 to 5")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--group-negative-iou", options.groupNegativeIoU,
                   "IoU below which a window is a non-face for stages 3 to 5")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--final-face-pass", options.finalFacePass,
                   "share of held-out faces the last stage keeps (its bias is the operating point at user bias 0)")
        ->check(CLI::Range(0.5, 1.0));
    app.add_flag("--calibrate-only", options.calibrateOnly,
                 "with --resume-from: keep every stage's weights, set the biases from --start-stage on again");
    app.add_flag("--smoke", options.smoke, "a tiny run on a few photos, for CI");
    app.footer("Exit codes: 0 success, 1 training failed (unreadable data, unwritable model), 2 bad arguments.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    std::string error;
    if (!trainModel(options, error)) {
        std::fprintf(stderr, "facescan-train: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
