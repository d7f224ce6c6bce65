#include "model/model_loader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "detector/final_stage.h"
#include "detector/network_stage.h"
#include "model/diagnostics.h"
#include "model/mat_file.h"

namespace facescan {

namespace {


template <typename T>
T* allocateArray(int64_t count) {
    // Contents are left uninitialised: every stage writes what it later reads.
    if (count <= 0) return nullptr;
    return new (std::nothrow) T[static_cast<size_t>(count)];
}

template <typename T>
void freeArray(T*& pointer) {
    delete[] pointer;
    pointer = nullptr;
}

// The vector kernels' weight tables start on a cache line, so that no
// load of a unit's blocks straddles two (each unit's 368 values fill whole
// lines of 32 bytes and, for the floats, of 64).
constexpr std::align_val_t kWeightAlignment{64};

template <typename T>
T* allocateAligned(int64_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (count <= 0) return nullptr;
    return static_cast<T*>(::operator new[](static_cast<size_t>(count) * sizeof(T), kWeightAlignment, std::nothrow));
}

template <typename T>
void freeAligned(T*& pointer) {
    ::operator delete[](pointer, kWeightAlignment);
    pointer = nullptr;
}

void freeStage(NetStage& stage) {
    freeArray(stage.inputWeights);
    freeArray(stage.hiddenWeights);
    freeArray(stage.weightSum);
    freeArray(stage.weightSquareSum);
    freeAligned(stage.wideWeights);
    freeAligned(stage.laneWeights);
    freeAligned(stage.quadWeights);
    freeAligned(stage.scaledWeights);
}

// w x s rounded to the nearest integer, halves away from zero.  A weight
// that is not finite quantises to 0; the clamp only matters when s overflows
// for a vanishingly small largest weight.
int8_t quantiseWeight(double w, double s) {
    if (!std::isfinite(w)) return 0;
    const double scaled = w * s;
    if (std::isnan(scaled)) return 0;
    const double rounded = w > 0 ? scaled + 0.5 : scaled - 0.5;
    if (rounded >= 127.0) return 127;
    if (rounded <= -127.0) return -127;
    return static_cast<int8_t>(static_cast<int32_t>(rounded));
}

// Reorders each unit's 361 weights from the file's column-major window order
// to the patches' row-major order.
void transposeUnits(int8_t* weights, int32_t nhidden) {
    for (int32_t u = 0; u < nhidden; ++u) {
        int8_t* unit = weights + int64_t(u) * kWindowPixels;
        int8_t copy[kWindowPixels];
        std::memcpy(copy, unit, sizeof copy);
        for (int a = 0; a < kWindow; ++a)
            for (int b = 0; b < kWindow; ++b) unit[kWindow * a + b] = copy[a + kWindow * b];
    }
}

void stageName(char* buffer, size_t size, int k, const char* field) {
    std::snprintf(buffer, size, "net%02d_%s", k, field);
}

double readScalar(MatFile& file, int k, const char* field) {
    char name[32];
    stageName(name, sizeof name, k, field);
    Matrix m = file.findVariable(name);
    return m(0, 0);
}

// A stage's weight matrix.  A stage without units needs none, and a MAT
// file cannot even hold an empty matrix that the reader would step over, so
// for such a stage the reader's messages are told as notices, not damage.
Matrix findWeights(MatFile& file, int k, const char* field, int32_t nhidden) {
    char name[32];
    stageName(name, sizeof name, k, field);
    if (nhidden > 0) return file.findVariable(name);
    std::vector<Diagnostic> lines;
    Matrix weights;
    {
        DiagnosticCapture capture;
        weights = file.findVariable(name);
        lines = capture.lines();
    }
    for (const Diagnostic& line : lines) reportDiagnostic(DiagnosticKind::notice, "%s", line.text.c_str());
    return weights;
}

void loadStage(MatFile& file, int k, NetStage& stage) {
    stage = NetStage{};
    int32_t nhidden = truncateToInt32(readScalar(file, k, "nhidden"));
    if (nhidden < 0) {
        reportDiagnostic(DiagnosticKind::damage, "Stage %d has %d hidden units; it is loaded with none.", k, nhidden);
        nhidden = 0;
    }
    Matrix winput = findWeights(file, k, "winput", nhidden);
    Matrix whidden = findWeights(file, k, "whidden", nhidden);

    const int64_t inputCount = int64_t(nhidden) * kWindowPixels;
    if (winput.count() < inputCount || whidden.count() < nhidden) {
        reportDiagnostic(DiagnosticKind::damage,
                         "Stage %d needs %s input weights and %d hidden weights but the file holds %d and %d; "
                         "it is loaded with no hidden units.",
                         k, std::to_string(inputCount).c_str(), nhidden, winput.count(), whidden.count());
        nhidden = 0;
    }

    stage.inputWeights = allocateArray<int8_t>(int64_t(nhidden) * kWindowPixels);
    stage.hiddenWeights = allocateArray<float>(nhidden);
    stage.weightSum = allocateArray<float>(nhidden);
    stage.weightSquareSum = allocateArray<float>(nhidden);
    stage.wideWeights = allocateAligned<int16_t>(int64_t(nhidden) * kWideUnitStride);
    stage.scaledWeights = allocateAligned<float>(int64_t(nhidden) * kWideUnitStride);
    stage.laneWeights = allocateAligned<int8_t>(laneWeightCount(nhidden));
    stage.quadWeights = allocateAligned<int8_t>(quadWeightCount(nhidden));
    if (nhidden > 0 && (!stage.inputWeights || !stage.hiddenWeights || !stage.weightSum || !stage.weightSquareSum ||
                        !stage.wideWeights || !stage.scaledWeights || !stage.laneWeights ||
                        !stage.quadWeights)) {
        // The file is whole, but the detector would lack the stage all the same.
        reportDiagnostic(DiagnosticKind::damage,
                         "Failed to allocate the weights of stage %d (%d hidden units); it is loaded with none.", k,
                         nhidden);
        freeStage(stage);
        nhidden = 0;
    }
    stage.nhidden = nhidden;

    // The weight of input j of unit u lies at linear position u + j * nhidden.
    const double* w = winput.data();
    double largest = 0.0;
    for (int64_t i = 0; i < int64_t(nhidden) * kWindowPixels; ++i) {
        const double magnitude = std::fabs(w[i]);
        if (std::isfinite(magnitude) && magnitude > largest) largest = magnitude;
    }
    // With no nonzero weight every quantised weight is 0 and so is the scale.
    const double s = largest > 0.0 ? 127.0 / largest : 0.0;
    stage.dequantScale = largest > 0.0 ? static_cast<float>(1.0 / s) : 0.0f;

    for (int32_t u = 0; u < nhidden; ++u) {
        float sum = 0.0f;
        float squareSum = 0.0f;
        int8_t* unit = stage.inputWeights + int64_t(u) * kWindowPixels;
        for (int j = 0; j < kWindowPixels; ++j) {
            const double weight = w[u + int64_t(j) * nhidden];
            unit[j] = quantiseWeight(weight, s);
            sum = sum + static_cast<float>(weight);
            squareSum = squareSum + static_cast<float>(weight * weight);
        }
        stage.weightSum[u] = sum;
        stage.weightSquareSum[u] = squareSum;
        stage.hiddenWeights[u] = static_cast<float>(whidden.data()[u]);
    }

    stage.bias = static_cast<float>(readScalar(file, k, "bias"));
    transposeUnits(stage.inputWeights, nhidden);
    // Either evaluator may run any stage (the trainer and the evaluation
    // tools do), so every stage gets both of the kernels' forms.
    widenUnitWeights(stage.inputWeights, nhidden, stage.wideWeights);
    scaleUnitWeights(stage.inputWeights, nhidden, stage.dequantScale, stage.scaledWeights);
    interleaveUnitWeights(stage.inputWeights, nhidden, stage.laneWeights);
    interleaveQuadWeights(stage.inputWeights, nhidden, stage.quadWeights);
}

bool allocateBuffers(DetectorState& state, int32_t width, int32_t height) {
    for (int k = 0; k < kLevelCount; ++k) {
        const PyramidLevel size = capacityLevelSize(width, height, k);
        // Levels of a small capacity can be empty; one element keeps every
        // pointer valid.
        const int64_t pixels = std::max<int64_t>(int64_t(size.width) * size.height, 1);
        state.levelImages[k] = allocateArray<uint8_t>(pixels);
        state.meanImages[k] = allocateArray<float>(pixels);
        state.invDevImages[k] = allocateArray<float>(pixels);
        state.levels[k] = size;
    }
    for (int k = 0; k < kHalfCount; ++k) {
        const PyramidLevel size = capacityHalfSize(width, height, k);
        state.halfImages[k] = allocateArray<uint8_t>(std::max<int64_t>(int64_t(size.width) * size.height, 1));
    }
    state.candidateCapacity = scaledCapacity(kCandidateCapacity, width, height);
    state.detectionCapacity = scaledCapacity(kDetectionCapacity, width, height);
    state.candidates = allocateArray<Candidate>(state.candidateCapacity);
    state.detections = allocateArray<Detection>(state.detectionCapacity);

    const ScratchLengths lengths{int64_t(width) * height, width, height, state.candidateCapacity,
                                 state.detectionCapacity};
    forEachScratchBuffer(state.scratch, lengths, [](auto*& buffer, int64_t length) {
        buffer = allocateArray<std::remove_pointer_t<std::remove_reference_t<decltype(buffer)>>>(length);
    });
    state.capacityWidth = width;
    state.capacityHeight = height;
    return isLoaded(state);
}

} // namespace

std::string stageVariableName(int k, const char* field) {
    char name[32];
    stageName(name, sizeof name, k, field);
    return name;
}

bool loadModel(DetectorState& state, const char* fileName, int32_t capacityWidth, int32_t capacityHeight) {
    MatFile file(fileName);
    state.fb = static_cast<float>(file.findVariable("fb")(0, 0));

    int32_t stageCount = truncateToInt32(file.findVariable("nfullstages")(0, 0));
    if (stageCount > kMaxStages) {
        reportDiagnostic(DiagnosticKind::notice, "The model has %d stages; only the first %d are loaded.", stageCount,
                         kMaxStages);
        stageCount = kMaxStages;
    }
    if (stageCount < 0) stageCount = 0;
    state.nfullstages = stageCount;
    for (int k = 1; k <= stageCount; ++k) loadStage(file, k, state.stages[k - 1]);

    if (capacityWidth < 1 || capacityHeight < 1 || !allocateBuffers(state, capacityWidth, capacityHeight)) {
        reportDiagnostic(DiagnosticKind::notice, "Failed to allocate the detector buffers for frames of %d x %d pixels.",
                         capacityWidth, capacityHeight);
        releaseModel(state);
        return false;
    }
    return true;
}

void releaseModel(DetectorState& state) {
    for (int k = 0; k < kLevelCount; ++k) {
        freeArray(state.levelImages[k]);
        freeArray(state.meanImages[k]);
        freeArray(state.invDevImages[k]);
    }
    for (uint8_t*& image : state.halfImages) freeArray(image);
    for (int k = 0; k < kMaxStages; ++k) freeStage(state.stages[k]);
    freeArray(state.candidates);
    freeArray(state.detections);
    forEachScratchBuffer(state.scratch, ScratchLengths{}, [](auto*& buffer, int64_t) { freeArray(buffer); });
    state = DetectorState{};
}

} // namespace facescan
