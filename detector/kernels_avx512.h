// The AVX-512 kernels, one file per stage, gathered into the table of
// kernels.h.  Each has the signature and the bits of its scalar twin; the
// files are built with AVX-512 (F, BW, VL, VNNI) enabled and called only
// when the processor has it.  Kernels without an AVX-512 version of their
// own are the AVX2 ones (kernels_avx2.h).
#pragma once

#include <cstdint>

#include "detector/kernels.h"

namespace facescan {

void firstStageRowPassAvx512(const uint8_t* row, int width, int32_t* quads, float* const out[3]);
void firstStageColumnPassAvx512(const float* const rows[3 * kBandRingRows], int outputRows, int count,
                                float* const out[3 * kCentreRowsAtOnce]);
int firstStageRowAvx512(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                        const float* responseC, int count, float threshold, float* scores, int32_t* columns);
void windowOutputsAvx512(const uint32_t* sums, const uint32_t* squareSums, int count, float* means, float* invDevs);
void windowRowSumsAvx512(const uint8_t* row, int width, uint32_t* sums, uint32_t* squareSums);
void windowSumsStepAvx512(const uint32_t* enteringSums, const uint32_t* enteringSquareSums,
                          const uint32_t* leavingSums, const uint32_t* leavingSquareSums, int count,
                          uint32_t* windowSums, uint32_t* windowSquareSums);
int32_t patchDotAvx512(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]);
void stageSumsAvx512(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                     const float* twiceInvDevs, float* sums);
float patchDistanceAvx512(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                          float dequantScale);
void finalSumsAvx512(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums);
// Built with AVX-512 VBMI as well, and chosen only where the processor has it.
void sampleColumnsAvx512Vbmi(const uint8_t* const* rows, int rowCount, int sourceWidth, const int32_t* columns,
                             int count, uint8_t* out, int64_t outStride);

} // namespace facescan
