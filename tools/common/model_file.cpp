/*
 * Moves a trained model between memory, a file of named matrices and a running detector. saveModel
 * flattens the stages into numbered variables, and readModel looks the same names up again and
 * undoes the change of weight order. loadIntoState goes through a scratch file written by
 * saveModel, so the detector is set up by its own loader rather than from the Model directly. The
 * two index formulas for the input weights must stay inverses of each other, or saved models read
 * back scrambled.
 */
#include "tools/common/model_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "model/mat_file.h"
#include "model/mat_writer.h"
#include "model/model_loader.h"
#include "io/output_file.h"

namespace facescan::tools {

namespace {

// Stage numbers in names start at 1 and are padded to two digits: stage 3 with field "bias" gives
// "net03_bias". Saving and reading both build their names here, so they cannot drift apart.
std::string stageName(int k, const char* field) {
    char name[32];
    std::snprintf(name, sizeof name, "net%02d_%s", k, field);
    return name;
}

MatVariable scalar(const std::string& name, double value) { return {name, 1, 1, {value}}; }

} // namespace

// Each stage's centres must hold nhidden * 361 values and hiddenWeights exactly nhidden, because
// the matrix sizes written are taken from nhidden alone.
bool saveModel(const Model& model, const std::string& fileName, std::string& error) {
    std::vector<MatVariable> variables;
    variables.push_back(scalar("fb", model.fb));
    variables.push_back(scalar("nfullstages", double(model.stages.size())));
    for (size_t s = 0; s < model.stages.size(); ++s) {
        const StageWeights& stage = model.stages[s];
        const int k = int(s) + 1;
        const int n = stage.nhidden;
        variables.push_back(scalar(stageName(k, "nhidden"), n));
        MatVariable input{stageName(k, "winput"), n, kWindowPixels, std::vector<double>(size_t(n) * kWindowPixels)};
        // The file lists a unit's inputs column by column of the window:
        // input j = r + 19 c is window row r, column c.
        for (int u = 0; u < n; ++u) {
            for (int r = 0; r < kWindow; ++r) {
                for (int c = 0; c < kWindow; ++c) {
                    const int j = r + kWindow * c;
                    // The matrix has one row per unit and is stored column by column, so the unit
                    // index runs fastest. With n = 2, unit 1 at row 2, column 3 has j = 2 + 19 * 3
                    // = 59 and lands at element 1 + 2 * 59 = 119, taken from centres[361 + 38 + 3]
                    // = centres[402].
                    input.elements[size_t(u) + size_t(n) * j] = stage.centres[size_t(u) * kWindowPixels + r * kWindow + c];
                }
            }
        }
        variables.push_back(std::move(input));
        variables.push_back({stageName(k, "whidden"), n, 1,
                             std::vector<double>(stage.hiddenWeights.begin(), stage.hiddenWeights.end())});
        variables.push_back(scalar(stageName(k, "bias"), stage.bias));
    }
    // Through the checked output: a full disk leaves the old model whole,
    // and a FIFO, device or symbolic link at the name is refused.
    std::vector<uint8_t> bytes;
    for (const MatVariable& variable : variables) appendMatVariable(bytes, variable);
    std::string why;
    if (!io::writeOutputFile(fileName, bytes, why)) {
        error = "cannot write " + fileName + ": " + why;
        return false;
    }
    return true;
}

// The model is filled as reading proceeds, so after a false return it may hold the new fb and only
// some of the stages. Use it only when the result is true.
bool readModel(const std::string& fileName, Model& model, std::string& error) {
    MatFile file(fileName.c_str());
    if (!file.isOpen()) {
        error = "cannot open " + fileName;
        return false;
    }
    // Takes the first element of a variable, and reports an empty or absent one by name. The
    // callers chain it with ||, so error names the first variable that failed.
    auto scalarOf = [&](const std::string& name, double& value) {
        Matrix m = file.findVariable(name.c_str());
        if (m.count() < 1) {
            error = fileName + ": no variable " + name;
            return false;
        }
        value = m.data()[0];
        return true;
    };
    double stages = 0;
    if (!scalarOf("fb", model.fb) || !scalarOf("nfullstages", stages)) return false;
    // Written as a negated range test so that a NaN count is refused too, since every comparison
    // with NaN is false.
    if (!(stages >= 0 && stages <= kMaxStages)) {
        error = fileName + ": nfullstages out of range";
        return false;
    }
    model.stages.clear();
    for (int k = 1; k <= int(stages); ++k) {
        StageWeights stage;
        double units = 0;
        if (!scalarOf(stageName(k, "nhidden"), units) || !scalarOf(stageName(k, "bias"), stage.bias)) return false;
        stage.nhidden = int(units);
        Matrix input = file.findVariable(stageName(k, "winput").c_str());
        Matrix hidden = file.findVariable(stageName(k, "whidden").c_str());
        const int n = stage.nhidden;
        // Checked before any element is read: the loops below index up to n * 361 - 1 in input and
        // n - 1 in hidden. Longer matrices are accepted and their surplus is ignored.
        if (n < 1 || input.count() < n * kWindowPixels || hidden.count() < n) {
            error = fileName + ": stage " + std::to_string(k) + " weights missing or short";
            return false;
        }
        stage.centres.resize(size_t(n) * kWindowPixels);
        for (int u = 0; u < n; ++u) {
            for (int r = 0; r < kWindow; ++r) {
                for (int c = 0; c < kWindow; ++c) {
                    // Inverse of the reordering in saveModel. Centres began as floats, so the trip
                    // through double and back leaves them unchanged.
                    stage.centres[size_t(u) * kWindowPixels + r * kWindow + c] =
                        float(input.data()[size_t(u) + size_t(n) * (r + kWindow * c)]);
                }
            }
        }
        stage.hiddenWeights.assign(hidden.data(), hidden.data() + n);
        model.stages.push_back(std::move(stage));
    }
    return true;
}

bool loadIntoState(const Model& model, DetectorState& state, const std::string& scratchFile, int capacityWidth,
                   int capacityHeight, std::string& error) {
    // Saving comes first, so a failed write leaves the detector state as it was.
    if (!saveModel(model, scratchFile, error)) return false;
    // The old model has to be released before the assignment below wipes the state that refers to
    // it. From here on a failure leaves no earlier model to fall back to.
    if (isLoaded(state)) releaseModel(state);
    state = DetectorState{};
    if (!loadModel(state, scratchFile.c_str(), capacityWidth, capacityHeight)) {
        error = "cannot set up the detector buffers";
        return false;
    }
    std::remove(scratchFile.c_str());
    return true;
}

} // namespace facescan::tools
