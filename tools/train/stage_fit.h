// Fitting one network stage: Gaussian units exp(-0.005 |x - w_u|^2) with
// output weights and a bias.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "tools/common/model_file.h"

namespace facescan::tools {

using SampleMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A kernel machine with this stage's own kernel, reduced to a set of units:
// libsvm fits a C-SVM with the Gaussian kernel exp(-0.005 |x - y|^2) on a
// subset of the samples; its support vectors become the units (those inside
// the margin first when there are more than the stage may have), and their
// output weights and bias are refitted on all samples by weighted ridge
// regression.
struct KernelFitOptions {
    int units = 100;
    int svmSamples = 20000;      // subset the SVM is fitted on
    double svmC = 5.0;
    double positiveWeight = 2.0; // class weight of faces in both fits
    bool refitAlways = false;    // refit the output weights even when every support vector is kept
    int logisticEpochs = 0;      // passes of logistic-loss descent on the output weights after the refit
    bool hardNegatives = false;  // fit the kernel machine again on the non-faces the first one scores highest
    uint64_t seed = 1;
};
StageWeights fitKernelStage(const SampleMatrix& x, const std::vector<int8_t>& label, const KernelFitOptions& options);

// The same units fitted directly: Adam on the centres, output weights and
// bias together, minimising the logistic loss with the face class weighted
// as in the kernel machine's refit (positiveWeight / 2 of an even split),
// over minibatches with a cosine-decayed step.  Starts from the given stage
// (for instance the kernel machine's).  Steps are relative to the starting
// parameters' size: learningRate times the RMS of the centre values for the
// centres, times the mean |output weight| for the output weights and bias.
// Centre values stay within the starting centres' largest magnitude, so the
// stage's quantisation step does not grow.
struct GradientFitOptions {
    int epochs = 20;
    int batch = 2048;
    double learningRate = 0.005;
    double positiveWeight = 2.0;
    uint64_t seed = 1;
};
StageWeights fitGradientStage(const SampleMatrix& x, const std::vector<int8_t>& label, const StageWeights& start,
                              const GradientFitOptions& options);

// The stage output of the full-precision weights for every row of x.
std::vector<float> stageOutputs(const StageWeights& stage, const SampleMatrix& x);

} // namespace facescan::tools
