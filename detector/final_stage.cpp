#include "detector/final_stage.h"

#include <cmath>

#include "detector/kernel_exp.h"
#include "detector/kernels.h"
#include "detector/live_blocks.h"

namespace facescan {

// The summation order is free; this one, eight interleaved partial sums
// folded pairwise and then the last element, is the one a vector unit can
// follow exactly, so both paths give the same bits.
float patchDistanceScalar(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                          float dequantScale) {
    float partial[8] = {};
    for (int i = 0; i < kWindowPixels - 1; ++i) {
        const float diff = static_cast<float>(patch[i]) * invDev - static_cast<float>(weights[i]) * dequantScale;
        partial[i % 8] = partial[i % 8] + diff * diff;
    }
    const float last = static_cast<float>(patch[kWindowPixels - 1]) * invDev -
                       static_cast<float>(weights[kWindowPixels - 1]) * dequantScale;
    const float folded = ((partial[0] + partial[4]) + (partial[2] + partial[6])) +
                         ((partial[1] + partial[5]) + (partial[3] + partial[7]));
    return folded + last * last;
}

float patchDistance(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                    float dequantScale) {
    return kernels().patchDistance(patch, invDev, weights, dequantScale);
}

void scalePatch(const uint8_t patch[kWindowPixels], float invDev, float scaled[kScaledPatchStride]) {
    for (int i = 0; i < kWindowPixels; ++i) scaled[i] = static_cast<float>(patch[i]) * invDev;
    for (int i = kWindowPixels; i < kScaledPatchStride; ++i) scaled[i] = 0.0f;
}

void patchDistancesScalar(const float* scaledPatches, int patchCount, const int8_t weights[kWindowPixels],
                          float dequantScale, float* distances) {
    for (int k = 0; k < patchCount; ++k) {
        const float* v = scaledPatches + k * kScaledPatchStride;
        float partial[8] = {};
        for (int i = 0; i < kWindowPixels - 1; ++i) {
            const float diff = v[i] - static_cast<float>(weights[i]) * dequantScale;
            partial[i % 8] = partial[i % 8] + diff * diff;
        }
        const float last = v[kWindowPixels - 1] - static_cast<float>(weights[kWindowPixels - 1]) * dequantScale;
        const float folded = ((partial[0] + partial[4]) + (partial[2] + partial[6])) +
                             ((partial[1] + partial[5]) + (partial[3] + partial[7]));
        distances[k] = folded + last * last;
    }
}

float finalUnitOutput(float d, float hiddenWeight) {
    const float z = static_cast<float>(static_cast<double>(d) * kKernelScale);
    return kernelExp(z) * hiddenWeight;
}

void finalSumsScalar(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums) {
    for (int32_t u = 0; u < stage.nhidden; ++u) {
        float d[kDistanceBlock];
        patchDistancesScalar(scaledPatches, patchCount, stage.inputWeights + int64_t(u) * kWindowPixels,
                             stage.dequantScale, d);
        for (int k = 0; k < patchCount; ++k) sums[k] = sums[k] + finalUnitOutput(d[k], stage.hiddenWeights[u]);
    }
}

namespace {

// The live candidates are scored a few at a time, so each unit's weights are
// read and converted once for all of them.
void scoreBlock(Candidate* const* block, int n, const NetStage& stage) {
    alignas(32) float scaled[kDistanceBlock * kScaledPatchStride];
    for (int k = 0; k < n; ++k) scalePatch(block[k]->patch, block[k]->invDev, scaled + k * kScaledPatchStride);
    float a[kDistanceBlock] = {};
    kernels().finalSums(scaled, n, stage, a);
    for (int k = 0; k < n; ++k) block[k]->score = a[k] + stage.bias;
}

} // namespace

void evaluateFinalStage(Candidate* candidates, int32_t count, NetStage stage) {
    forEachLiveBlock<kDistanceBlock>(candidates, count, [](const Candidate&) { return false; },
                                     [&](Candidate* const* block, int n) { scoreBlock(block, n, stage); });
}

} // namespace facescan
