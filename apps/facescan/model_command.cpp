#include <cstdio>

#include "apps/facescan/commands.h"
#include "model/diagnostics.h"
#include "model/model_check.h"
#include "model/model_loader.h"

namespace facescan::cli {

namespace {

void printModelError(const std::string& file, const std::string& why) {
    std::fprintf(stderr, "facescan: cannot use the model %s: %s\n", printableText(file).c_str(), why.c_str());
}

void printStages(const std::string& file, const DetectorState& state) {
    std::printf("model: %s\n", printableText(file).c_str());
    std::printf("first-stage threshold (fb): %.9g\n", double(state.fb));
    std::printf("stages: %d\n", state.nfullstages);
    std::printf("%-6s %8s %16s %16s\n", "stage", "hidden", "bias", "quant-scale");
    for (int k = 0; k < state.nfullstages; ++k) {
        const NetStage& stage = state.stages[k];
        std::printf("%-6d %8d %16.9g %16.9g\n", k + 1, stage.nhidden, double(stage.bias), double(stage.dequantScale));
    }
}

} // namespace

// What the file holds is printed even when it is damaged, since finding out
// what is wrong with a model is one reason to ask; the exit code says it
// cannot be used.
int runModelCommand(const ModelOptions& options) {
    const std::string problem = modelFileProblem(options.file);
    if (!problem.empty()) {
        printModelError(options.file, problem);
        return kExitModel;
    }
    DetectorState state{};
    const ModelLoad load = loadModelQuietly(state, options.file, kDefaultCapacityWidth, kDefaultCapacityHeight);
    printModelDiagnostics(stderr, "facescan", options.file, load.lines);
    if (!load.allocated) {
        std::fprintf(stderr, "facescan: cannot set up the detector\n");
        return kExitModel;
    }
    printStages(options.file, state);
    releaseModel(state);
    if (load.damage > 0) {
        std::fflush(stdout);
        printModelError(options.file, damagedModelText(load));
        return kExitModel;
    }
    return kExitOk;
}

} // namespace facescan::cli
