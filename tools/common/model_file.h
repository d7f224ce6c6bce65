// The trained model in full precision, and its file.
#pragma once

#include <string>
#include <vector>

#include "detector/detector_state.h"

namespace facescan::tools {

// One network stage before quantisation.  centres holds nhidden rows of 361
// weights each, row-major over the window (index 19 r + c), as the detector's
// patches are laid out.
struct StageWeights {
    int nhidden = 0;
    std::vector<float> centres;
    std::vector<float> hiddenWeights;
    double bias = 0.0;
};

struct Model {
    double fb = 0.0;
    std::vector<StageWeights> stages;
};

// Writes fb, nfullstages and every stage's variables, the input weights
// column-major over the window as the loader expects.  Returns false with
// error filled when the file cannot be written.
bool saveModel(const Model& model, const std::string& fileName, std::string& error);

// Reads a model file back in full precision (the values as stored).
// Returns false with error filled when a variable is missing or malformed.
bool readModel(const std::string& fileName, Model& model, std::string& error);

// Loads the model into state through the detector's own loader (so the
// quantisation is the one that runs), with the given frame capacity.
bool loadIntoState(const Model& model, DetectorState& state, const std::string& scratchFile, int capacityWidth,
                   int capacityHeight, std::string& error);

} // namespace facescan::tools
