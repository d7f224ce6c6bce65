#include "detector/network_stage.h"

#include <cmath>

#include "detector/kernel_exp.h"
#include "detector/kernels.h"
#include "detector/live_blocks.h"

namespace facescan {

int32_t patchDotScalar(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]) {
    // At most 361 x 255 x 127 in magnitude: exact in 32 bits and in a float.
    int32_t dot = 0;
    for (int i = 0; i < kWindowPixels; ++i) dot += int32_t(patch[i]) * int32_t(weights[i]);
    return dot;
}

int32_t patchDot(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]) {
    return kernels().patchDot(patch, weights);
}

void widenPatch(const uint8_t patch[kWindowPixels], int16_t widened[kWidePatchStride]) {
    for (int i = 0; i < kWindowPixels; ++i) widened[i] = patch[i];
    for (int i = kWindowPixels; i < kWidePatchStride; ++i) widened[i] = 0;
}

void patchDotsScalar(const int16_t* widenedPatches, int patchCount, const int8_t weights[kWindowPixels],
                     int32_t* dots) {
    for (int k = 0; k < patchCount; ++k) {
        const int16_t* p = widenedPatches + k * kWidePatchStride;
        int32_t dot = 0;
        for (int i = 0; i < kWindowPixels; ++i) dot += int32_t(p[i]) * int32_t(weights[i]);
        dots[k] = dot;
    }
}

float unitOutput(int32_t dot, const NetStage& stage, int32_t u, float m, float twiceInvDev) {
    // The dot product is in quantisation steps and the weight sum in weight
    // units, so only the dot product is dequantised; t is then 2 v.w for
    // the standardised patch v.
    float t = static_cast<float>(dot) * stage.dequantScale - stage.weightSum[u] * m;
    t = t * twiceInvDev;
    const float d = (stage.weightSquareSum[u] + 361.0f) - t;
    const float z = static_cast<float>(static_cast<double>(d) * kKernelScale);
    return kernelExp(z) * stage.hiddenWeights[u];
}

void stageSumsScalar(const int16_t* widenedPatches, int patchCount, const NetStage& stage, const float* means,
                     const float* twiceInvDevs, float* sums) {
    for (int32_t u = 0; u < stage.nhidden; ++u) {
        int32_t dots[kDotBlock];
        patchDotsScalar(widenedPatches, patchCount, stage.inputWeights + int64_t(u) * kWindowPixels, dots);
        for (int k = 0; k < patchCount; ++k) sums[k] = sums[k] + unitOutput(dots[k], stage, u, means[k], twiceInvDevs[k]);
    }
}

namespace {

// Live candidates are scored a few at a time, so each unit's weights are
// read once for all of them; each candidate's sum runs over the units in
// order, as stageScore's does.
void scoreBlock(Candidate* const* block, int n, const NetStage& stage) {
    alignas(32) int16_t widened[kDotBlock * kWidePatchStride];
    float m[kDotBlock] = {}, twiceInvDev[kDotBlock] = {}, a[kDotBlock] = {};
    for (int k = 0; k < n; ++k) {
        widenPatch(block[k]->patch, widened + k * kWidePatchStride);
        m[k] = block[k]->mean;
        twiceInvDev[k] = block[k]->invDev * 2.0f;
    }
    kernels().stageSums(widened, n, stage, m, twiceInvDev, a);
    for (int k = 0; k < n; ++k) block[k]->score = a[k] + stage.bias;
}

} // namespace

float stageScore(const Candidate& candidate, const NetStage& stage) {
    const auto dotProduct = kernels().patchDot;
    const float m = candidate.mean;
    const float twiceInvDev = candidate.invDev * 2.0f;
    float a = 0.0f;
    for (int32_t u = 0; u < stage.nhidden; ++u) {
        const int32_t dot = dotProduct(candidate.patch, stage.inputWeights + int64_t(u) * kWindowPixels);
        a = a + unitOutput(dot, stage, u, m, twiceInvDev);
    }
    return a + stage.bias;
}

void evaluateStage(Candidate* candidates, int32_t count, NetStage stage) {
    // A patch with no contrast is not a face.
    auto retireFlat = [](Candidate& candidate) {
        if (std::isfinite(candidate.invDev)) return false;
        candidate.score = 0.0f;
        return true;
    };
    forEachLiveBlock<kDotBlock>(candidates, count, retireFlat,
                                [&](Candidate* const* block, int n) { scoreBlock(block, n, stage); });
}

} // namespace facescan
