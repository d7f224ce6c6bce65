// Helpers shared by the tests: model files written on the fly, captured
// diagnostics, loaded detector states.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "detector/detector_state.h"
#include "model/mat_writer.h"

namespace facescan::test {

// A file under the test's temporary directory, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& stem);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A 1 x 1 variable.
MatVariable scalar(const std::string& name, double value);

// The variables of one stage k with the given hidden-unit count; winput is
// column-major nhidden x 361 (row u, column j = r + 19 c of the window).
std::vector<MatVariable> stageVariables(int k, int nhidden, const std::vector<double>& winput,
                                        const std::vector<double>& whidden, double bias);

// Writes the variables to path and fails the test if that does not work.
void writeModel(const std::string& path, const std::vector<MatVariable>& variables);

// A model of six stages of three units each, fb 0.3, whose stages keep
// candidates on noise pictures all the way through: for tests of the whole
// frame's machinery rather than of what it finds.
std::vector<MatVariable> sixSmallStages();

// Splits captured error output into its lines.
std::vector<std::string> lines(const std::string& text);

// A parameterised test's name made of text: letters and digits kept, a
// minus sign spelt "minus", every run of anything else one underscore.
std::string caseName(const std::string& text);

// Names parameterised tests after their case's label.
struct LabelName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return caseName(info.param.label);
    }
};


// Raw bytes of a MAT file, for headers and names that writeMatFile never
// produces (other types, negative sizes, names without their zero, files
// that end early).
void appendHeader(std::vector<unsigned char>& bytes, int32_t type, int32_t mrows, int32_t ncols, int32_t imagf,
                  int32_t namlen);
void appendText(std::vector<unsigned char>& bytes, const std::string& text);
void appendDoubles(std::vector<unsigned char>& bytes, const std::vector<double>& values);
void appendZeros(std::vector<unsigned char>& bytes, size_t count);
void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> readBytes(const std::string& path);

// A detector state loaded with loadModel from a model holding only fb and
// nfullstages 0, its buffers sized for capacityWidth x capacityHeight.
// Loading writes nothing to the error stream; the state is released with
// the object.
class LoadedState {
public:
    LoadedState(int capacityWidth, int capacityHeight, float fb = 0.0f);
    ~LoadedState();
    LoadedState(const LoadedState&) = delete;
    LoadedState& operator=(const LoadedState&) = delete;
    DetectorState state{};
};

// Deterministic pseudo-random bytes (a 32-bit linear congruential generator).
std::vector<uint8_t> noiseImage(int width, int height, uint32_t seed);

// Puts a width x height grey image into level image 0 and half-resolution
// image 0, fills the level table and runs both pyramids and the window
// statistics, as the frame driver does before the first-stage scan.
void buildLevels(DetectorState& state, const uint8_t* grey, int width, int height);

} // namespace facescan::test
