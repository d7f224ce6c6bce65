// The AVX2 kernels, one file per stage, gathered into the table of
// kernels.h.  Each has the signature and the bits of its scalar twin; the
// files are built with AVX2 enabled and called only when the processor has it.
#pragma once

#include <cstdint>

#include "detector/kernels.h"

namespace facescan {

void correlateRowsAvx2(const uint8_t* image, const int8_t weights[kWindow], int32_t* out, int width, int height);
void correlateColumnsAvx2(const int32_t* in, const int8_t weights[kWindow], float* out, int width, int height);
void firstStageResponsesAvx2(const uint8_t* image, int width, int height, const ScratchBuffers& scratch);
int firstStageRowAvx2(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                      const float* responseC, int count, float threshold, float* scores);
void windowOutputsAvx2(const uint32_t* sums, const uint32_t* squareSums, int count, float* means, float* invDevs);
int32_t patchDotAvx2(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]);
void stageSumsAvx2(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                   const float* twiceInvDevs, float* sums);
float patchDistanceAvx2(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                        float dequantScale);
void finalSumsAvx2(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums);

} // namespace facescan
