// The AVX2 kernels, one file per stage, gathered into the table of
// kernels.h.  Each has the signature and the bits of its scalar twin; the
// files are built with AVX2 enabled and called only when the processor has it.
#pragma once

#include <cstdint>

#include "detector/kernels.h"

namespace facescan {

void firstStageRowPassAvx2(const uint8_t* row, int width, int32_t* pairs, float* const out[3]);
void firstStageColumnPassAvx2(const float* const rows[3 * kBandRingRows], int outputRows, int count,
                              float* const out[3 * kCentreRowsAtOnce]);
int firstStageRowAvx2(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                      const float* responseC, int count, float threshold, float* scores, int32_t* columns);
void copyPatchAvx2(const uint8_t* window, int64_t stride, uint8_t patch[kWindowPixels]);
void windowOutputsAvx2(const uint32_t* sums, const uint32_t* squareSums, int count, float* means, float* invDevs);
void windowRowSumsAvx2(const uint8_t* row, int width, uint32_t* sums, uint32_t* squareSums);
void windowSumsStepAvx2(const uint32_t* enteringSums, const uint32_t* enteringSquareSums, const uint32_t* leavingSums,
                        const uint32_t* leavingSquareSums, int count, uint32_t* windowSums, uint32_t* windowSquareSums);
int32_t patchDotAvx2(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]);
void stageSumsAvx2(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                   const float* twiceInvDevs, float* sums);
float patchDistanceAvx2(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                        float dequantScale);
void finalSumsAvx2(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums);
void convertToGreyAvx2(const uint8_t* frame, int width, int height, uint8_t* grey);
void sampleColumnsAvx2(const uint8_t* const* rows, int rowCount, int sourceWidth, const int32_t* columns, int count,
                       uint8_t* out, int64_t outStride);

} // namespace facescan
