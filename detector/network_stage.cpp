#include "detector/network_stage.h"

#include <cmath>

#include "detector/kernels.h"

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

float stageScore(const Candidate& candidate, const NetStage& stage) {
    const auto dotProduct = kernels().patchDot;
    const float m = candidate.mean;
    const float twiceInvDev = candidate.invDev * 2.0f;
    float a = 0.0f;
    for (int32_t u = 0; u < stage.nhidden; ++u) {
        const int32_t dot = dotProduct(candidate.patch, stage.inputWeights + int64_t(u) * kWindowPixels);
        // The dot product is in quantisation steps and the weight sum in
        // weight units, so only the dot product is dequantised; t is then
        // 2 v.w for the standardised patch v.
        float t = static_cast<float>(dot) * stage.dequantScale - stage.weightSum[u] * m;
        t = t * twiceInvDev;
        const float d = (stage.weightSquareSum[u] + 361.0f) - t;
        const float z = static_cast<float>(static_cast<double>(d) * -0.005);
        const float e = std::exp(z);
        a = a + e * stage.hiddenWeights[u];
    }
    return a + stage.bias;
}

void evaluateStage(Candidate* candidates, int32_t count, NetStage stage) {
    for (int32_t c = 0; c < count; ++c) {
        Candidate& candidate = candidates[c];
        if (!(candidate.score > 0.0f)) continue;
        // A patch with no contrast is not a face.
        candidate.score = std::isfinite(candidate.invDev) ? stageScore(candidate, stage) : 0.0f;
    }
}

} // namespace facescan
