#include "detector/final_stage.h"

#include <cmath>

#include "detector/kernels.h"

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

void evaluateFinalStage(Candidate* candidates, int32_t count, NetStage stage) {
    for (int32_t c = 0; c < count; ++c) {
        Candidate& candidate = candidates[c];
        if (!(candidate.score > 0.0f)) continue;
        const auto distance = kernels().patchDistance;
        float a = 0.0f;
        for (int32_t u = 0; u < stage.nhidden; ++u) {
            const float d = distance(candidate.patch, candidate.invDev,
                                          stage.inputWeights + int64_t(u) * kWindowPixels, stage.dequantScale);
            const float z = static_cast<float>(static_cast<double>(d) * -0.005);
            a = a + std::exp(z) * stage.hiddenWeights[u];
        }
        candidate.score = a + stage.bias;
    }
}

} // namespace facescan
