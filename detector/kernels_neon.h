// The NEON kernels of 64-bit ARM, one file per stage, gathered into the
// table of kernels.h.  Each has the signature and the bits of its scalar
// twin.
#pragma once

#include <cstdint>

#include "detector/kernels.h"

namespace facescan {

void firstStageRowPassNeon(const uint8_t* row, int width, int32_t* pairs, float* const out[3]);
void firstStageColumnPassNeon(const float* const rows[3 * kBandRingRows], int outputRows, int count,
                              float* const out[3 * kCentreRowsAtOnce]);
int firstStageRowNeon(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                      const float* responseC, int count, float threshold, float* scores, int32_t* columns);
void windowOutputsNeon(const uint32_t* sums, const uint32_t* squareSums, int count, float* means, float* invDevs);
int32_t patchDotNeon(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]);
void stageSumsNeon(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                   const float* twiceInvDevs, float* sums);
float patchDistanceNeon(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                        float dequantScale);
void finalSumsNeon(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums);
void sampleColumnsNeon(const uint8_t* const* rows, int rowCount, int sourceWidth, const int32_t* columns, int count,
                       uint8_t* out, int64_t outStride);

} // namespace facescan
