#include "detector/final_stage.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "detector/kernel_exp.h"
#include "detector/kernels.h"
#include "detector/live_blocks.h"

namespace facescan {

namespace {

// The summation order and rounding of the squares are free.  This choice,
// each square added by one fused multiply-add into partial sum i mod 8 and
// the eight folded pairwise, is the one an 8-lane vector unit follows
// exactly, with one multiply-add per element and its partial sums in one
// register; the padding past element 360 adds exact zeros, so the vector
// kernels need no tail.
float foldPartials(const float partial[8]) {
    return ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
           ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

} // namespace

float fusedMultiplyAddByRoundingToOdd(float a, float b, float c) {
    const double product = double(a) * double(b);
    const double sum = product + double(c);
    if (!std::isfinite(sum)) return static_cast<float>(sum);
    const double back = sum - product;
    const double error = (product - (sum - back)) + (double(c) - back);
    uint64_t bits;
    std::memcpy(&bits, &sum, sizeof bits);
    if (error != 0.0 && (bits & 1) == 0) bits = (error > 0.0) == (sum > 0.0) ? bits + 1 : bits - 1;
    double odd;
    std::memcpy(&odd, &bits, sizeof odd);
    return static_cast<float>(odd);
}

namespace {

// The 29 significand bits a double has below a float's last one, and their
// pattern at a point halfway between two floats.
constexpr uint64_t kBelowFloat = (uint64_t(1) << 29) - 1;
constexpr uint64_t kFloatHalfway = uint64_t(1) << 28;

// Doubles below the smallest normal float (2^-126) have this biased
// exponent or less.
constexpr uint64_t kBelowNormalFloat = 1023 - 127;

} // namespace

float fusedMultiplyAdd(float a, float b, float c) {
    // The product is exact in double and the sum rounded once; rounding that
    // sum to single is then the correct rounding of the exact value unless
    // it landed exactly halfway between two floats, where the first
    // rounding may have decided the tie: the exact value lies within half
    // a double's unit of the sum, so no other halfway point is between the
    // two.  Below the normal floats the halfway points sit elsewhere in the
    // bits, so such sums (other than zero) go the long way too.  Infinities
    // and NaNs convert as they are, as the long way converts them.
    const double sum = double(a) * double(b) + double(c);
    uint64_t bits;
    std::memcpy(&bits, &sum, sizeof bits);
    // Shifted out of the way, the sign leaves the exponent on top: below
    // the normal floats when it is at most kBelowNormalFloat.  Taking one
    // off first wraps zero round to the largest value, so zero is not tiny.
    // One test and one branch, as this runs once per square.
    const bool tiny = (bits << 1) - 1 < ((kBelowNormalFloat + 1) << 53) - 1;
    if (((bits & kBelowFloat) == kFloatHalfway) | tiny) return fusedMultiplyAddByRoundingToOdd(a, b, c);
    return static_cast<float>(sum);
}

namespace {

float unitDistance(const float* scaled, const int8_t* weights, float dequantScale) {
    float partial[8] = {};
    for (int i = 0; i < kWindowPixels; ++i) {
        const float diff = scaled[i] - static_cast<float>(weights[i]) * dequantScale;
        partial[i % 8] = fusedMultiplyAdd(diff, diff, partial[i % 8]);
    }
    return foldPartials(partial);
}

} // namespace

float patchDistanceScalar(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                          float dequantScale) {
    float scaled[kWindowPixels];
    for (int i = 0; i < kWindowPixels; ++i) scaled[i] = static_cast<float>(patch[i]) * invDev;
    return unitDistance(scaled, weights, dequantScale);
}

float patchDistance(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                    float dequantScale) {
    return kernels().patchDistance(patch, invDev, weights, dequantScale);
}

void scaleUnitWeights(const int8_t* inputWeights, int32_t nhidden, float dequantScale, float* scaledWeights) {
    for (int32_t u = 0; u < nhidden; ++u) {
        const int8_t* unit = inputWeights + int64_t(u) * kWindowPixels;
        float* scaled = scaledWeights + int64_t(u) * kWideUnitStride;
        for (int i = 0; i < kWindowPixels; ++i) scaled[i] = static_cast<float>(unit[i]) * dequantScale;
        for (int i = kWindowPixels; i < kWideUnitStride; ++i) scaled[i] = 0.0f;
    }
}

void scalePatch(const uint8_t patch[kWindowPixels], float invDev, float scaled[kScaledPatchStride]) {
    for (int i = 0; i < kWindowPixels; ++i) scaled[i] = static_cast<float>(patch[i]) * invDev;
    for (int i = kWindowPixels; i < kScaledPatchStride; ++i) scaled[i] = 0.0f;
}

float finalUnitOutput(float d, float hiddenWeight) {
    const float z = static_cast<float>(static_cast<double>(d) * kKernelScale);
    return kernelExp(z) * hiddenWeight;
}

void finalSumsScalar(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums) {
    for (int32_t u = 0; u < stage.nhidden; ++u) {
        const int8_t* weights = stage.inputWeights + int64_t(u) * kWindowPixels;
        for (int k = 0; k < patchCount; ++k) {
            const float d = unitDistance(scaledPatches + k * kScaledPatchStride, weights, stage.dequantScale);
            sums[k] = sums[k] + finalUnitOutput(d, stage.hiddenWeights[u]);
        }
    }
}

namespace {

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
