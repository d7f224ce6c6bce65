// Fitting one network stage directly: every centre, output weight and the
// bias by gradient descent on all the samples the cascade hands the stage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/common/model_file.h"
#include "tools/train/stage_fit.h"

namespace facescan::tools {

// Held-out samples that choose the epoch to keep: the stage is judged by the
// share of non-faces it passes at the bias that keeps facePass of the faces
// (a face is kept when its best window passes).
struct FitMonitor {
    SampleMatrix x;
    std::vector<int64_t> face; // face identity of a positive, -1 for a non-face
    double facePass = 0.995;
};

// What the monitor measures for a stage's float outputs.
struct MonitorFigures {
    double threshold = 0.0;    // output of the face at the pass quantile
    double negativePass = 1.0; // share of held-out non-faces at or above it, averaged over five face
                               // passes around the one asked for
};
MonitorFigures monitorFigures(const std::vector<float>& outputs, const FitMonitor& monitor);

struct NetworkFitOptions {
    int units = 100;
    int epochs = 30;
    int batch = 1024;
    double learningRate = 0.01;  // Adam's step relative to the parameters' scale, cosine-decayed
    double positiveShare = 0.5;  // share of the total sample weight the faces carry
    double centreLimit = 4.0;    // centre values stay within +-centreLimit, so quantisation stays fine
    double outputDecay = 1e-4;   // L2 pull of the output weights toward 0
    // The loss: logistic, or squared error to the labels +1 and -1, which,
    // like the kernel machine's least-squares refit, also pulls the easy
    // samples' outputs back to their label instead of as far as they go.
    bool squaredLoss = false;
    uint64_t seed = 1;
    std::string label;           // progress lines start with it
    // Called with the parameters after each epoch, when set (to keep
    // snapshots for a look at how they do elsewhere).
    std::function<void(int epoch, const StageWeights&)> onEpoch;
};

// Fits the stage on rows x with labels +1 (face) and -1 and per-sample
// weights (relative within each class), starting from start when it has
// units, else from centres drawn from the samples (half faces, half not)
// with least-squares output weights.  Returns the parameters of the epoch
// the monitor liked best (the last one without a monitor).
StageWeights fitNetworkStage(const SampleMatrix& x, const std::vector<int8_t>& label, const std::vector<float>& weight,
                             const StageWeights* start, const NetworkFitOptions& options, const FitMonitor* monitor);

} // namespace facescan::tools
