// The detector's hot kernels, each with a plain scalar version and, where the
// machine has it, vector versions that give the same bits: AVX2, AVX-VNNI
// and AVX-512 on x86-64 (all with FMA, which the last stage's kernels use
// where the scalar twin rounds the same way; the AVX-VNNI table is the AVX2
// one with the 8-bit dot products for the first stage's row pass and the
// network stages, the AVX-512 table has them too), NEON on 64-bit ARM.  One
// table is chosen once, at first use: the widest vector one the build and
// the processor have, unless the environment says otherwise
// (FACESCAN_FORCE_SCALAR set, or FACESCAN_KERNELS naming a table: scalar,
// avx2, avxvnni, avx512 or neon) or useKernels or forceScalarKernels is
// called, so one build can test and benchmark every path.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "detector/detector_state.h"

namespace facescan {

struct DetectorKernels {
    const char* name;
    // The first stage's banded scan (first_stage.h): the three units' row
    // correlations of one image row, then their column correlations for up
    // to kCentreRowsAtOnce rows of centres.
    void (*firstStageRowPass)(const uint8_t* row, int width, int32_t* pairs, float* const out[3]);
    void (*firstStageColumnPass)(const float* const rows[3 * kBandRingRows], int outputRows, int count,
                                 float* const out[3 * kCentreRowsAtOnce]);
    // Window means and inverse deviations of one row of centres from their
    // pixel sums and square sums.
    void (*windowOutputs)(const uint32_t* sums, const uint32_t* squareSums, int count, float* means, float* invDevs);
    // First-stage scores of one row of window centres: lists the windows
    // that pass the candidate test (score > threshold and invDev > 0), in
    // increasing order, with their exact scores, and returns how many.
    int (*firstStageRow)(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                         const float* responseC, int count, float threshold, float* scores, int32_t* columns);
    // Exact dot product of a raw patch with one unit's quantised weights.
    int32_t (*patchDot)(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]);
    // A network stage's unit sums for up to kStageBatch candidates from their
    // raw patches: for each, the outputs of the units added in unit order to
    // sums[k], exactly as stageSumsScalar adds them.  Each patch is followed
    // by at least three readable bytes, as a candidate's statistics follow
    // its patch.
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
    // The 19-pixel sums and square sums of one image row at the window
    // centres x = 9 to width - 10 (width at least 19), reading no pixel
    // past the row.
    void (*windowRowSums)(const uint8_t* row, int width, uint32_t* sums, uint32_t* squareSums);
    // One row down for count columns of centres: the running window sums
    // and square sums gain the entering row's 19-pixel sums and lose the
    // leaving row's.
    void (*windowSumsStep)(const uint32_t* enteringSums, const uint32_t* enteringSquareSums,
                           const uint32_t* leavingSums, const uint32_t* leavingSquareSums, int count,
                           uint32_t* windowSums, uint32_t* windowSquareSums);
    // The captured frame's grey bytes, as convertToGreyScalar writes them.
    void (*convertToGrey)(const uint8_t* frame, int width, int height, uint8_t* grey);
    // A candidate's patch: the 19 x 19 window whose top-left pixel is
    // window, in an image whose rows are stride bytes apart, row after row.
    // May read up to 13 bytes past each of the window's rows but the last,
    // which the image's next row, of at least 19 bytes, holds.
    void (*copyPatch)(const uint8_t* window, int64_t stride, uint8_t patch[kWindowPixels]);
    // Sampling without interpolation, as sampleColumnsScalar does: row r of
    // out, rows outStride bytes apart, gets the bytes of source row rows[r]
    // at the count columns, each below sourceWidth; nothing past a source
    // row's sourceWidth bytes is read.
    void (*sampleColumns)(const uint8_t* const* rows, int rowCount, int sourceWidth, const int32_t* columns,
                          int count, uint8_t* out, int64_t outStride);
};

extern const DetectorKernels kScalarKernels;
// Null where the build or the processor has no AVX2 or no FMA.
const DetectorKernels* avx2Kernels();
// Null where the build or the processor lacks any of AVX-VNNI, AVX2 and FMA.
const DetectorKernels* avxVnniKernels();
// Null where the build or the processor lacks any of AVX-512 F, BW, VL and
// VNNI, AVX2 and FMA; its sampling takes VBMI's byte permutes where the
// processor has them too.
const DetectorKernels* avx512Kernels();
// Null where the build is not for 64-bit ARM, whose processors all have NEON.
const DetectorKernels* neonKernels();
// The widest vector table of this build and processor (AVX-512, AVX-VNNI,
// AVX2 or NEON), or null where there is none.
const DetectorKernels* vectorKernels();

// The names of the vector tables this build has for its processor family,
// narrowest first, whether or not this processor runs them: avx2, avxvnni
// and avx512 on x86-64, neon on 64-bit ARM.
std::span<const char* const> vectorKernelNames();
// The vector tables this build and processor run, narrowest first.
std::span<const DetectorKernels* const> vectorKernelTables();
// The scalar table or a vector table this build and processor run, by
// name; null for any other name.
const DetectorKernels* kernelsNamed(std::string_view name);

// The table in use.
const DetectorKernels& kernels();

// Chooses the scalar table from now on (true) or the default one again
// (false): the one the environment names, else the widest.
// Not to be called while a frame is being processed.
void forceScalarKernels(bool scalar);
// Chooses the given table from now on, or the default one again (null).
// Not to be called while a frame is being processed.
void useKernels(const DetectorKernels* table);

} // namespace facescan
