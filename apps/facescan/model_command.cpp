#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/facescan/commands.h"
#include "model/model_loader.h"

namespace facescan::cli {

int runModelCommand(const ModelOptions& options) {
    std::FILE* probe = std::fopen(options.file.c_str(), "rb");
    if (probe == nullptr) {
        std::fprintf(stderr, "facescan: cannot read the model %s: %s\n", options.file.c_str(), std::strerror(errno));
        return kExitModel;
    }
    std::fclose(probe);

    DetectorState state{};
    if (!loadModel(state, options.file.c_str())) {
        std::fprintf(stderr, "facescan: cannot set up the detector\n");
        return kExitModel;
    }
    std::printf("model: %s\n", options.file.c_str());
    std::printf("first-stage threshold (fb): %.9g\n", double(state.fb));
    std::printf("stages: %d\n", state.nfullstages);
    std::printf("%-6s %8s %16s %16s\n", "stage", "hidden", "bias", "quant-scale");
    for (int k = 0; k < state.nfullstages; ++k) {
        const NetStage& stage = state.stages[k];
        std::printf("%-6d %8d %16.9g %16.9g\n", k + 1, stage.nhidden, double(stage.bias), double(stage.dequantScale));
    }
    releaseModel(state);
    return kExitOk;
}

} // namespace facescan::cli
