// facescan-train: rebuilds the detector model from the photo sets.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>

#include "io/output_file.h"
#include "tools/common/parallel.h"
#include "tools/train/trainer.h"

namespace {

// Far more than any machine here has cores; a larger figure is a typo.
constexpr int kMaxThreads = 256;

// Declared ahead so that main can stand first; the definition further down reopens the unnamed
// namespace, which within one source file is the same namespace, so both name one function.
int run(int argc, char** argv);

} // namespace

// The progress and the figures on the standard output are the run's
// record; losing them is a failure too.
int main(int argc, char** argv) {
    // The argument is evaluated first, so run has finished and its status is known before
    // exitAfterOutput is entered. A return inside run therefore still passes through here, which a
    // direct call to exit() there would skip.
    return facescan::io::exitAfterOutput("facescan-train", run(argc, argv));
}

namespace {

// Fills one TrainOptions in three layers: the struct's own initial values, the assignments made
// here, then whatever the command line names. Parsing writes straight into the fields, so nothing
// is copied over afterwards. Returns 2 for bad arguments, 1 when the output path or the training
// fails, and 0 on success or after printing the help.
int run(int argc, char** argv) {
    using namespace facescan::tools;
    // The parser keeps references to these fields until parse runs, so this object has to outlive
    // app.
    TrainOptions options;
    // The photo sets lie beside the checkout; the trainer is run from its
    // root, as README shows.
    options.dataRoot = "../shared/data";
    options.output = FACESCAN_DEFAULT_OUTPUT;
    CLI::App app{"Trains the detector's network stages and writes the model file."};
    // capture_default_str takes the value as it is at this call, for the help text. A default
    // assigned after its option is registered would still take effect but be shown wrongly.
    app.add_option("--data", options.dataRoot, "data root (relative names from the working directory)")
        ->capture_default_str();
    app.add_option("-o,--output", options.output,
                   "model file to write (the committed models/korva.dat only when named here)")
        ->capture_default_str();
    app.add_option("--seed", options.seed, "random seed")->capture_default_str();
    // Depends on the machine, so it is set here, before the option captures it. The result stays
    // within the range checked below: 1 when the core count is unknown, and 256 on a machine
    // reporting 300 cores.
    options.threads = defaultWorkerCount(kMaxThreads);
    app.add_option("--threads", options.threads, "worker threads (default: one per core)")
        ->check(CLI::Range(1, kMaxThreads))
        ->capture_default_str();
    app.add_option("--fb", options.fixedFb, "first-stage threshold instead of choosing one");
    app.add_option("--resume-from", options.resumeFrom, "keep fb and the stages before --start-stage from this model");
    // Stages count from 1 here and both ends are allowed, so 6 trains the last stage alone.
    app.add_option("--start-stage", options.startStage, "first stage to train")->check(CLI::Range(1, 6));
    app.add_option("--final-units", options.finalUnits, "units of the last stage");
    app.add_option("--stage-units", options.stageUnits, "units of stages 1 to 6, comma-separated");
    app.add_option("--final-frames-per-face", options.finalFramesPerFace, "augmented frames per face for the last stage");
    app.add_option("--final-scene-variants", options.finalSceneVariants, "frames per scene photo for the last stage");
    app.add_option("--epochs", options.epochs, "passes of gradient descent over each stage's samples");
    app.add_option("--final-epochs", options.finalEpochs, "the same for the last stage (0: none)");
    app.add_option("--final-rounds", options.finalRounds, "bootstrapping rounds of the last stage");
    app.add_option("--kernel-stages", options.kernelStages,
                   "stages (digits, e.g. 6) whose fit starts from a kernel machine on a subset");
    app.add_option("--svm-samples", options.svmSamples, "samples of that kernel machine");
    // The match is exact, including case: "Logistic" is refused as a bad argument.
    app.add_option("--loss", options.loss, "what gradient descent minimises: logistic or squared")
        ->check(CLI::IsMember({"logistic", "squared"}))
        ->capture_default_str();
    app.add_option("--rounds", options.rounds, "bootstrapping rounds of each stage")->check(CLI::Range(0, 20));
    app.add_option("--jitter", options.jitter, "re-sampled face and near-face windows per face, stages 3 to 5")
        ->check(CLI::Range(0, 100));
    app.add_option("--final-jitter", options.finalJitter, "the same for the last stage")->check(CLI::Range(0, 100));
    app.add_option("--blur", options.blurChance, "share of training frames softened")->capture_default_str();
    app.add_option("--max-rotation", options.maxRotationDegrees, "largest turn of a fitting face, degrees (default about 15)")
        ->check(CLI::Range(0.0, 45.0));
    // A factor on the width, so 1.0 means no squeeze and 0.5, the lowest allowed, half the width.
    app.add_option("--min-squeeze", options.minSqueeze, "narrowest sideways squeeze of a fitting face (width factor)")
        ->check(CLI::Range(0.5, 1.0))
        ->capture_default_str();
    app.add_option("--near-scale", options.nearScale, "face box enlargement for near-face negatives")->capture_default_str();
    app.add_option("--near-share", options.nearShare, "share of the non-face weight that near-face windows carry")
        ->check(CLI::Range(0.0, 1.0));
    // Six options that differ only in name, field and help text. The tuples hold pointers to the
    // fields because the list is gone once the loop ends, while parse writes later. All six tuples
    // must have the same type for the list to be deduced, so a field of another type cannot simply
    // be added.
    for (auto [name, value, what] : {std::tuple{"--positive-iou", &options.positiveIoU, "IoU that makes a face for stages 1 and 2"},
                                     {"--negative-iou", &options.negativeIoU, "IoU below which a window is a non-face for stages 1 and 2"},
                                     {"--group-positive-iou", &options.groupPositiveIoU, "IoU that makes a face for stages 3 to 5"},
                                     {"--group-negative-iou", &options.groupNegativeIoU, "IoU below which a window is a non-face for stages 3 to 5"},
                                     {"--final-positive-iou", &options.finalPositiveIoU, "IoU that makes a face for the last stage"},
                                     {"--final-negative-iou", &options.finalNegativeIoU, "IoU below which a window is a non-face for the last stage"}}) {
        // Dereferencing binds the option to the field in options itself, not to the loop's copy of
        // the pointer.
        app.add_option(name, *value, what)->check(CLI::Range(0.0, 1.0))->capture_default_str();
    }
    app.add_option("--face-pass", options.facePass, "share of held-out faces each of stages 1 to 5 keeps")
        ->check(CLI::Range(0.5, 1.0));
    app.add_option("--final-face-pass", options.finalFacePass,
                   "share of held-out faces the last stage keeps (its bias is the operating point at user bias 0)")
        ->check(CLI::Range(0.5, 1.0));
    app.add_flag("--calibrate-only", options.calibrateOnly,
                 "with --resume-from: keep every stage's weights, set the biases from --start-stage on again");
    app.add_flag("--without-aligned", options.withoutAligned, "train on the web photos' faces only, not the aligned set");
    app.add_flag("--smoke", options.smoke, "a tiny run on a few photos, for CI");
    app.footer("Exit codes: 0 success, 1 training failed (unreadable data, unwritable model), 2 bad arguments.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A request for help also arrives as an exception, with code 0. app.exit prints the help
        // or the error message and returns the library's own code, which is folded into the
        // footer's: --threads 0 fails its range check, gives a nonzero code and ends as 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // Told now rather than after the whole training run.
    const std::string outputProblem = facescan::io::outputPathProblem(options.output);
    // An empty string means that no problem was found.
    if (!outputProblem.empty()) {
        std::fprintf(stderr, "facescan-train: cannot write %s: %s\n", options.output.c_str(), outputProblem.c_str());
        return 1;
    }
    std::string error;
    // Reached only with parsed options and an output path that passed the check; on failure the
    // reason comes back in error and goes to stderr, apart from the figures on standard output.
    if (!trainModel(options, error)) {
        std::fprintf(stderr, "facescan-train: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

} // namespace
