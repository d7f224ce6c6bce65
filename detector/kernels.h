// The detector's hot kernels, each with a plain scalar version and, where the
// machine has it, an AVX2 version that gives the same bits.  One table is
// chosen once, at first use: AVX2 when the processor has it (and FMA, which
// the last stage's kernels use where the scalar twin rounds the same way), unless the
// environment variable FACESCAN_FORCE_SCALAR is set (or forceScalarKernels is
// called), so one build can test and benchmark both paths.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

struct DetectorKernels {
    const char* name;
    // Horizontal 19-tap correlation of a byte image, exact in 32 bits.
    void (*correlateRows)(const uint8_t* image, const int8_t weights[kWindow], int32_t* out, int width, int height);
    // Vertical 19-tap correlation, summed in single precision in tap order.
    void (*correlateColumns)(const int32_t* in, const int8_t weights[kWindow], float* out, int width, int height);
    // The three first-stage template responses of a level into
    // scratch.responses, each the row correlation followed by the column
    // correlation of one unit; each path keeps its row images in its own
    // scratch buffers (the scalar one in 32-bit integers, the vector one in
    // floats, which hold those integers exactly).
    void (*firstStageResponses)(const uint8_t* image, int width, int height, const ScratchBuffers& scratch);
    // Window means and inverse deviations of one row of centres from their
    // pixel sums and square sums.
    void (*windowOutputs)(const uint32_t* sums, const uint32_t* squareSums, int count, float* means, float* invDevs);
    // First-stage scores of one row of window centres.  Where a window cannot
    // pass the candidate test (score > threshold and invDev > 0) the stored
    // value need only be at most the threshold; everywhere else it is the
    // exact score.  Returns how many windows of the row pass.
    int (*firstStageRow)(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                          const float* responseC, int count, float threshold, float* scores);
    // Exact dot product of a raw patch with one unit's quantised weights.
    int32_t (*patchDot)(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]);
    // A network stage's unit sums for up to kDotBlock candidates from their
    // raw patches: for each, the outputs of the units added in unit order to
    // sums[k], exactly as stageSumsScalar adds them.
    void (*stageSums)(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                      const float* twiceInvDevs, float* sums);
    // Squared distance of the scaled patch to a unit's dequantised weights,
    // in the summation order and rounding of patchDistanceScalar.
    float (*patchDistance)(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                           float dequantScale);
    // The last stage's unit sums for up to kDistanceBlock patches scaled
    // beforehand: for each, the outputs of the units added in unit order to
    // sums[k], exactly as finalSumsScalar adds them.
    void (*finalSums)(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums);
};

extern const DetectorKernels kScalarKernels;
// Null where the build or the processor has no AVX2 or no FMA.
const DetectorKernels* avx2Kernels();

// The table in use.
const DetectorKernels& kernels();

// Chooses the scalar table from now on (true) or the best one again (false).
// Not to be called while a frame is being processed.
void forceScalarKernels(bool scalar);

} // namespace facescan
