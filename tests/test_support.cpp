/*
 * Builds the inputs the detector and loader tests run on and cleans up after them. Model files
 * come about in two ways: from MatVariable lists written as a whole, or byte by byte through the
 * append functions, which check nothing and so can also form malformed files. A LoadedState goes
 * through the real loader with a model without stages, and buildLevels then fills its pyramids and
 * statistics from one grey picture.
 */
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "detector/half_pyramid.h"
#include "detector/scale_pyramid.h"
#include "detector/window_statistics.h"
#include "model/model_loader.h"

#include <unistd.h>

namespace facescan::test {

namespace {
std::atomic<int> fileCounter{0};
}

TempFile::TempFile(const std::string& stem) {
    const auto dir = std::filesystem::temp_directory_path();
    // The process id separates test programs running at once, the counter the objects within one.
    // Only the path is made here; nothing is created on disk.
    path_ = (dir / ("facescan-" + std::to_string(getpid()) + "-" + std::to_string(fileCounter++) + "-" + stem))
                .string();
}

TempFile::~TempFile() {
    std::error_code ignored;
    // Also removes a folder with its contents; the error code overload keeps a failed removal from
    // throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

MatVariable scalar(const std::string& name, double value) {
    return MatVariable{name, 1, 1, {value}};
}

std::vector<MatVariable> stageVariables(int k, int nhidden, const std::vector<double>& winput,
                                        const std::vector<double>& whidden, double bias) {
    // A matrix with no rows ends the reader's search through the file, so a
    // stage without units gets one-element placeholders instead.
    if (nhidden == 0) {
        return {scalar(stageVariableName(k, "nhidden"), 0), scalar(stageVariableName(k, "winput"), 0),
                scalar(stageVariableName(k, "whidden"), 0), scalar(stageVariableName(k, "bias"), bias)};
    }
    // The sizes are not checked here: winput needs nhidden * 361 values and whidden nhidden.
    return {scalar(stageVariableName(k, "nhidden"), nhidden),
            MatVariable{stageVariableName(k, "winput"), nhidden, 361, winput},
            MatVariable{stageVariableName(k, "whidden"), nhidden, 1, whidden}, scalar(stageVariableName(k, "bias"), bias)};
}

std::vector<MatVariable> sixSmallStages() {
    std::vector<MatVariable> variables = {scalar("fb", 0.3), scalar("nfullstages", 6)};
    for (int k = 1; k <= 6; ++k) {
        std::vector<double> winput(3 * 361);
        // The factor k gives each stage different weights, so mixed-up stages can be noticed.
        for (size_t i = 0; i < winput.size(); ++i) winput[i] = 0.2 * std::cos(0.11 * double(i) * k);
        for (MatVariable& v : stageVariables(k, 3, winput, {1.0, -0.5, 0.7}, 0.05)) variables.push_back(v);
    }
    return variables;
}

void writeModel(const std::string& path, const std::vector<MatVariable>& variables) {
    // A failed ASSERT returns from this function only; the calling test runs on, marked as failed.
    ASSERT_TRUE(writeMatFile(path, variables)) << "could not write " << path;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}


namespace {

// The unsigned copy keeps the bit pattern of negative values: -2 becomes FE FF FF FF.
void appendLittleEndian32(std::vector<unsigned char>& bytes, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(v >> shift));
}

} // namespace

void appendHeader(std::vector<unsigned char>& bytes, int32_t type, int32_t mrows, int32_t ncols, int32_t imagf,
                  int32_t namlen) {
    appendLittleEndian32(bytes, type);
    appendLittleEndian32(bytes, mrows);
    appendLittleEndian32(bytes, ncols);
    appendLittleEndian32(bytes, imagf);
    appendLittleEndian32(bytes, namlen);
}

// Adds no terminating zero; a name that needs one gets it from appendZeros.
void appendText(std::vector<unsigned char>& bytes, const std::string& text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}

void appendDoubles(std::vector<unsigned char>& bytes, const std::vector<double>& values) {
    for (double value : values) {
        unsigned char raw[sizeof value];
        std::memcpy(raw, &value, sizeof value);
        bytes.insert(bytes.end(), raw, raw + sizeof raw);
    }
}

void appendZeros(std::vector<unsigned char>& bytes, size_t count) {
    bytes.insert(bytes.end(), count, 0);
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the stream, so the check below also catches a write that fails late.
    out.close();
    ASSERT_TRUE(out.good()) << "could not write " << path;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The model file is deleted when the constructor returns; the state lives on until the destructor
// releases it. EXPECT is used because ASSERT cannot return from a constructor.
LoadedState::LoadedState(int capacityWidth, int capacityHeight, float fb) {
    TempFile model("state.mat");
    writeModel(model.path(), {scalar("fb", fb), scalar("nfullstages", 0)});
    EXPECT_TRUE(loadModel(state, model.path().c_str(), capacityWidth, capacityHeight))
        << "capacity " << capacityWidth << " x " << capacityHeight;
}

LoadedState::~LoadedState() {
    releaseModel(state);
}

std::vector<uint8_t> noiseImage(int width, int height, uint32_t seed) {
    std::vector<uint8_t> image(static_cast<size_t>(width) * static_cast<size_t>(height));
    uint32_t x = seed;
    for (uint8_t& pixel : image) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. Seed 0 gives 1013904223 first, hence a pixel of 60.
        pixel = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

// Rows are packed without padding. The order matters: the scale pyramid reads the level table and
// the half images, and the statistics read the finished level images.
void buildLevels(DetectorState& state, const uint8_t* grey, int width, int height) {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::memcpy(state.levelImages[0], grey, pixels);
    std::memcpy(state.halfImages[0], grey, pixels);
    fillLevelTable(state.levels, width, height);
    buildHalfPyramid(width, height, state.halfImages);
    buildScalePyramid(state.levels, state.levelImages, state.halfImages, state.scratch.sourceColumns);
    computeWindowStatistics(state.levels, state.levelImages, state.meanImages, state.invDevImages, state.scratch);
}

// GoogleTest accepts only letters, digits and underscores in parameter names. "IoU -1, two"
// becomes "IoU_minus1_two", and "!!" becomes "unnamed". Different texts can give the same name, as
// "a b" and "a, b" do.
std::string caseName(const std::string& text) {
    std::string name;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        else if (c == '-') name += "minus";
        else if (name.empty() || name.back() != '_') name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name.empty() ? "unnamed" : name;
}

} // namespace facescan::test
