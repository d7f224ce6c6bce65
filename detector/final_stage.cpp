#include "detector/final_stage.h"

#include <cmath>

namespace facescan {

float patchDistance(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                    float dequantScale) {
    float d = 0.0f;
    for (int i = 0; i < kWindowPixels; ++i) {
        const float diff = static_cast<float>(patch[i]) * invDev - static_cast<float>(weights[i]) * dequantScale;
        d = d + diff * diff;
    }
    return d;
}

void evaluateFinalStage(Candidate* candidates, int32_t count, NetStage stage) {
    for (int32_t c = 0; c < count; ++c) {
        Candidate& candidate = candidates[c];
        if (!(candidate.score > 0.0f)) continue;
        float a = 0.0f;
        for (int32_t u = 0; u < stage.nhidden; ++u) {
            const float d = patchDistance(candidate.patch, candidate.invDev,
                                          stage.inputWeights + int64_t(u) * kWindowPixels, stage.dequantScale);
            const float z = static_cast<float>(static_cast<double>(d) * -0.005);
            a = a + std::exp(z) * stage.hiddenWeights[u];
        }
        candidate.score = a + stage.bias;
    }
}

} // namespace facescan
