// Fitting one network stage: Gaussian units exp(-0.005 |x - w_u|^2) with
// output weights and a bias, by gradient descent on a weighted logistic loss.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "tools/common/model_file.h"

namespace facescan::tools {

using SampleMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct FitOptions {
    int units = 4;
    int epochs = 20;
    int batch = 2048;
    double learningRate = 0.01;
    double positiveWeight = 2.0; // weight of the face class relative to an even split
    double l2 = 1e-4;            // penalty on the centres
    uint64_t seed = 1;
};

// A kernel machine with this stage's own kernel, reduced to a set of units:
// libsvm fits a C-SVM with the Gaussian kernel exp(-0.005 |x - y|^2) on a
// subset of the samples; when it keeps more support vectors than the stage
// may have units, the units with the largest coefficients stay as centres
// and their output weights and bias are refitted on all samples by
// weighted ridge regression.
struct KernelFitOptions {
    int units = 100;
    int svmSamples = 20000;      // subset the SVM is fitted on
    double svmC = 5.0;
    double positiveWeight = 2.0; // class weight of faces in both fits
    bool refitAlways = false;    // refit the output weights even when every support vector is kept
    int logisticEpochs = 0;      // passes of logistic-loss descent on the output weights after the refit
    uint64_t seed = 1;
};
StageWeights fitKernelStage(const SampleMatrix& x, const std::vector<int8_t>& label, const KernelFitOptions& options);

// x holds one input vector (361 values, as the stage sees them) per row;
// label is +1 for faces, -1 otherwise.  Returns the fitted centres and
// output weights; the bias is the fitted one and is set again by the caller
// from the quantised model.
StageWeights fitStage(const SampleMatrix& x, const std::vector<int8_t>& label, const FitOptions& options);

// The stage output of the full-precision weights for every row of x.
std::vector<float> stageOutputs(const StageWeights& stage, const SampleMatrix& x);

} // namespace facescan::tools
