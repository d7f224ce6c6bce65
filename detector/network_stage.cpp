/*
 * Scores candidates through one network stage: each hidden unit's integer dot product with the raw
 * patch becomes a float output, and a candidate's outputs plus the bias make its new score.
 * evaluateStage picks the live candidates, scoreBlock gathers their fields into arrays for the
 * stage-sum kernel in use, and stageScore scores a single candidate unit by unit. The scalar
 * functions fix the rounding and order of addition that the vector kernels must match. The weight
 * writers rearrange the quantised weights into padded layouts.
 */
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

void widenUnitWeights(const int8_t* inputWeights, int32_t nhidden, int16_t* wideWeights) {
    constexpr int kLastBlock = kWideUnitStride - 16;
    constexpr int kTail = kWindowPixels - kLastBlock;
    for (int32_t u = 0; u < nhidden; ++u) {
        const int8_t* unit = inputWeights + int64_t(u) * kWindowPixels;
        int16_t* wide = wideWeights + int64_t(u) * kWideUnitStride;
        for (int i = 0; i < kLastBlock; ++i) wide[i] = unit[i];
        for (int i = kLastBlock; i < kWideUnitStride - kTail; ++i) wide[i] = 0;
        // Slot 359 takes weight 352 and slot 367 weight 360, seven places on, to match a last
        // block loaded from pixel 345.
        for (int i = 0; i < kTail; ++i) wide[kWideUnitStride - kTail + i] = unit[kLastBlock + i];
    }
}

void interleaveUnitWeights(const int8_t* inputWeights, int32_t nhidden, int8_t* laneWeights) {
    const int64_t bytes = laneWeightCount(nhidden);
    // Works backwards from each output byte: four successive pixels of one unit, then the same
    // four of the next unit in the group, then the next chunk. Units past nhidden and pixels past
    // the patch get zero, so padding adds nothing to a dot product.
    for (int64_t b = 0; b < bytes; ++b) {
        const int64_t lane = b / 4;
        const int64_t group = lane / (int64_t(kLaneChunks) * kLaneUnits);
        const int64_t chunk = lane / kLaneUnits % kLaneChunks;
        const int64_t u = group * kLaneUnits + lane % kLaneUnits;
        const int64_t pixel = chunk * 4 + b % 4;
        laneWeights[b] = u < nhidden && pixel < kWindowPixels ? inputWeights[u * kWindowPixels + pixel] : 0;
    }
}

void interleaveQuadWeights(const int8_t* inputWeights, int32_t nhidden, int8_t* quadWeights) {
    const int64_t bytes = quadWeightCount(nhidden);
    for (int64_t at = 0; at < bytes; ++at) {
        const int64_t row = at / 16; // (q x kQuadBlocks + b) x 4 + i
        const int64_t block = row / kQuadUnits % kQuadBlocks;
        const int64_t u = row / (int64_t(kQuadUnits) * kQuadBlocks) * kQuadUnits + row % kQuadUnits;
        // Byte 20, for example, is in row 1: unit 1, block 0, pixel 4. The last block starts early
        // to stay inside the patch, so pixels the block before holds get weight zero below.
        const int64_t pixel = (block + 1 < kQuadBlocks ? 16 * block : kLastQuadBlockStart) + at % 16;
        const bool counted = block + 1 == kQuadBlocks && pixel < 16 * block;
        quadWeights[at] = u < nhidden && !counted ? inputWeights[u * kWindowPixels + pixel] : 0;
    }
}

float unitOutput(int32_t dot, const NetStage& stage, int32_t u, float m, float twiceInvDev) {
    // The dot product is in quantisation steps and the weight sum in weight
    // units, so only the dot product is dequantised; t is then 2 v.w for
    // the standardised patch v.
    float t = static_cast<float>(dot) * stage.dequantScale - stage.weightSum[u] * m;
    t = t * twiceInvDev;
    // Squared distance as |w|² + |v|² - 2 v.w; a standardised patch of 361 pixels has squared
    // length 361.
    const float d = (stage.weightSquareSum[u] + 361.0f) - t;
    const float z = static_cast<float>(static_cast<double>(d) * kKernelScale);
    return kernelExp(z) * stage.hiddenWeights[u];
}

void stageSumsScalar(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                     const float* twiceInvDevs, float* sums) {
    // Units are the outer loop, so one unit's weights serve the whole batch while each sum still
    // grows in unit order, which float rounding depends on.
    for (int32_t u = 0; u < stage.nhidden; ++u) {
        const int8_t* weights = stage.inputWeights + int64_t(u) * kWindowPixels;
        for (int k = 0; k < patchCount; ++k) {
            const int32_t dot = patchDotScalar(patches[k], weights);
            sums[k] = sums[k] + unitOutput(dot, stage, u, means[k], twiceInvDevs[k]);
        }
    }
}

namespace {

// Each candidate's sum runs over the units in order, as stageScore's does.
void scoreBlock(Candidate* const* block, int n, const NetStage& stage) {
    const uint8_t* patches[kStageBatch];
    // The kernel adds to what a holds, so it must start at zero.
    float m[kStageBatch], twiceInvDev[kStageBatch], a[kStageBatch] = {};
    for (int k = 0; k < n; ++k) {
        patches[k] = block[k]->patch;
        m[k] = block[k]->mean;
        twiceInvDev[k] = block[k]->invDev * 2.0f;
    }
    kernels().stageSums(patches, n, stage, m, twiceInvDev, a);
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
    auto flat = [](const Candidate& candidate) { return !std::isfinite(candidate.invDev); };
    // 70 live candidates go as blocks of 32, 32 and 6. A score of zero or less leaves a candidate
    // dead for later calls.
    forEachLiveBlock<kStageBatch>(candidates, count, flat,
                                  [&](Candidate* const* block, int n) { scoreBlock(block, n, stage); });
}

} // namespace facescan
