// Hand-made stages and candidates for the tests of the candidate stages
// (with kernel_tables.h, to run a check once per kernel table).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "detector/detector_state.h"
#include "detector/final_stage.h"
#include "detector/kernels.h"
#include "detector/network_stage.h"
#include "tests/kernel_tables.h"

namespace facescan::test {

// A network stage whose arrays live in the object; view() is the record the
// evaluators take, sharing those arrays.
struct OwnedStage {
    std::vector<int8_t> inputWeights; // nhidden x 361, row-major window order
    std::vector<float> hiddenWeights;
    std::vector<float> weightSum;
    std::vector<float> weightSquareSum;
    float bias = 0.0f;
    float dequantScale = 0.0f;

    // nhidden units with all weights and sums 0 and output weight 1.
    explicit OwnedStage(int nhidden = 0, float stageBias = 0.0f)
        : inputWeights(size_t(nhidden) * kWindowPixels, 0), hiddenWeights(size_t(nhidden), 1.0f),
          weightSum(size_t(nhidden), 0.0f), weightSquareSum(size_t(nhidden), 0.0f), bias(stageBias) {}

    int32_t nhidden() const { return static_cast<int32_t>(hiddenWeights.size()); }
    int8_t* unit(int u) { return inputWeights.data() + size_t(u) * kWindowPixels; }

    // The record with the kernels' weight tables made, as the loader makes
    // them, from the weights and scale as they are now.
    NetStage view() {
        wideWeights.assign(size_t(nhidden()) * kWideUnitStride, 0);
        scaledWeights.assign(size_t(nhidden()) * kWideUnitStride, 0.0f);
        laneWeights.assign(size_t(laneWeightCount(nhidden())), 0);
        quadWeights.assign(size_t(quadWeightCount(nhidden())), 0);
        widenUnitWeights(inputWeights.data(), nhidden(), wideWeights.data());
        scaleUnitWeights(inputWeights.data(), nhidden(), dequantScale, scaledWeights.data());
        interleaveUnitWeights(inputWeights.data(), nhidden(), laneWeights.data());
        interleaveQuadWeights(inputWeights.data(), nhidden(), quadWeights.data());
        return NetStage{nhidden(),         inputWeights.data(),    hiddenWeights.data(), bias,
                        weightSum.data(),  weightSquareSum.data(), dequantScale,         wideWeights.data(),
                        scaledWeights.data(), laneWeights.data(), quadWeights.data()};
    }

private:
    std::vector<int16_t> wideWeights;
    std::vector<float> scaledWeights;
    std::vector<int8_t> laneWeights;
    std::vector<int8_t> quadWeights;
};

// A candidate with every pixel fill and the given statistics and score.
inline Candidate candidateWith(uint8_t fill, float mean, float invDev, float score) {
    Candidate c{};
    std::memset(c.patch, fill, sizeof c.patch);
    c.mean = mean;
    c.invDev = invDev;
    c.score = score;
    return c;
}

inline uint32_t floatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Field by field, floats bit for bit (a record's padding is not compared).
inline testing::AssertionResult sameCandidate(const Candidate& a, const Candidate& b) {
    if (a.x != b.x || a.y != b.y || a.levelOrSize != b.levelOrSize)
        return testing::AssertionFailure() << "centre or size " << a.x << "," << a.y << "," << a.levelOrSize << " against "
                                           << b.x << "," << b.y << "," << b.levelOrSize;
    if (std::memcmp(a.patch, b.patch, sizeof a.patch) != 0) return testing::AssertionFailure() << "patches differ";
    if (floatBits(a.mean) != floatBits(b.mean) || floatBits(a.invDev) != floatBits(b.invDev) ||
        floatBits(a.score) != floatBits(b.score))
        return testing::AssertionFailure() << "mean, invDev, score " << a.mean << ", " << a.invDev << ", " << a.score
                                           << " against " << b.mean << ", " << b.invDev << ", " << b.score;
    return testing::AssertionSuccess();
}

} // namespace facescan::test
