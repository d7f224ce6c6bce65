// The last stage: Gaussian-kernel units on the scaled normalised patch with
// the squared distances formed element by element.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "detector/final_stage.h"
#include "detector/kernels.h"
#include "detector/patch_normalisation.h"
#include "tests/stage_support.h"
#include "tests/test_support.h"

namespace facescan {
namespace {

using test::candidateWith;
using test::floatBits;
using test::forEachKernelTable;
using test::OwnedStage;

// |v - w|^2 with v = patch x invDev and w = dequantScale x q, in double.
double referenceDistance(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                         float dequantScale) {
    double d = 0;
    for (int i = 0; i < kWindowPixels; ++i) {
        const double diff = double(patch[i]) * invDev - double(weights[i]) * dequantScale;
        d += diff * diff;
    }
    return d;
}

struct SparseCase {
    const char* name;
    std::vector<std::pair<int, int>> pixels;  // index, value
    std::vector<std::pair<int, int>> weights; // index, quantised weight
    float invDev;
    float dequantScale;
    float distance;
};

// Distances small enough to work out by hand.
TEST(FinalStageTest, DistanceOfSparsePatchesAndWeights) {
    const SparseCase cases[] = {
        {"all zero", {}, {}, kNormalisedInvDev, 0.5f, 0.0f},
        {"one pixel against one weight", {{5, 10}}, {{5, 2}}, 0.5f, 1.5f, 4.0f},  // (5 - 3)^2
        {"negative weight elsewhere", {{5, 10}}, {{5, 2}, {300, -4}}, 0.5f, 1.5f, 40.0f}, // 4 + 6^2
        {"pixel 200 is unsigned", {{0, 200}}, {}, 0.25f, 1.0f, 2500.0f},              // 50^2
        {"last element", {{360, 4}}, {{360, -127}}, 1.0f, 0.125f, 395.015625f},       // (4 + 15.875)^2
    };
    forEachKernelTable([&] {
        for (const SparseCase& c : cases) {
            uint8_t patch[kWindowPixels] = {};
            int8_t weights[kWindowPixels] = {};
            for (auto [i, v] : c.pixels) patch[i] = static_cast<uint8_t>(v);
            for (auto [i, q] : c.weights) weights[i] = static_cast<int8_t>(q);
            EXPECT_EQ(patchDistance(patch, c.invDev, weights, c.dequantScale), c.distance) << c.name;
        }
        // 361 equal terms: one pixel of 2 against a weight of 1, everywhere.
        uint8_t twos[kWindowPixels];
        int8_t ones[kWindowPixels];
        std::memset(twos, 2, sizeof twos);
        std::memset(ones, 1, sizeof ones);
        EXPECT_EQ(patchDistance(twos, 1.0f, ones, 1.0f), 361.0f) << "every pixel counts once";
    });
}

// Seeded patches and weights: the single-precision distance stays within a
// few units in the last place of |v - w|^2, and every kernel table gives
// the scalar twin's bits.
class FinalStageTableTest : public test::KernelTableTest {};
FACESCAN_ALL_KERNEL_TABLES(FinalStageTableTest);

TEST_P(FinalStageTableTest, DistanceAgreesWithTheDirectSum) {
    const float invDevs[] = {kNormalisedInvDev, 0.004f, 0.1f, 1.0f};
    const float scales[] = {1.0f / 127.0f, 0.0137f, 0.031f, 2.0f};
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        const std::vector<uint8_t> pixels = test::noiseImage(kWindow, kWindow, seed);
        const std::vector<uint8_t> noise = test::noiseImage(kWindow, kWindow, seed + 777);
        int8_t weights[kWindowPixels];
        for (int i = 0; i < kWindowPixels; ++i) weights[i] = static_cast<int8_t>(int(noise[size_t(i)] % 255) - 127);
        for (float invDev : invDevs) {
            for (float scale : scales) {
                const double expected = referenceDistance(pixels.data(), invDev, weights, scale);
                const float scalar = patchDistanceScalar(pixels.data(), invDev, weights, scale);
                EXPECT_NEAR(scalar, expected, 2e-6 * expected)
                    << "seed " << seed << ", invDev " << invDev << ", scale " << scale;
                EXPECT_EQ(floatBits(table().patchDistance(pixels.data(), invDev, weights, scale)), floatBits(scalar))
                    << "seed " << seed << ", invDev " << invDev << ", scale " << scale;
            }
        }
    }
}

struct ExampleCase {
    const char* name;
    uint8_t fill;
    float score;
    bool alive;
};

// One unit of zero weights, output weight 1, bias -0.1.  A black patch is at
// distance 0 (score 1 - 0.1); a patch of 254 scaled by the normalised
// deviation is 361 x 3.4505169^2, about 4298.1, away, so e is about 4.6e-10
// and vanishes beside the bias.
TEST(FinalStageTest, ZeroWeightUnitExamples) {
    OwnedStage stage(1, -0.1f);
    stage.dequantScale = 0.02f;
    forEachKernelTable([&] {
        Candidate black = candidateWith(0, 0.0f, kNormalisedInvDev, 1.0f);
        evaluateFinalStage(&black, 1, stage.view());
        EXPECT_EQ(black.score, 0.9f) << "single precision 0.89999998";

        Candidate bright = candidateWith(254, 0.0f, kNormalisedInvDev, 1.0f);
        EXPECT_NEAR(patchDistance(bright.patch, bright.invDev, stage.unit(0), stage.dequantScale), 4298.1, 0.1);
        evaluateFinalStage(&bright, 1, stage.view());
        EXPECT_EQ(bright.score, -0.1f);
        EXPECT_FALSE(bright.score > 0.0f) << "the bright patch dies";
    });
}

// Only a score strictly greater than 0 is alive; with no hidden units the
// score becomes the bias; nothing but the score changes.
TEST(FinalStageTest, LiveCandidatesGetTheStageOutput) {
    const ExampleCase cases[] = {
        {"zero", 0, 0.0f, false},
        {"negative zero", 0, -0.0f, false},
        {"negative", 9, -3.0f, false},
        {"not a number", 9, std::numeric_limits<float>::quiet_NaN(), false},
        {"tiny", 9, 1e-38f, true},
        {"large", 200, 1e30f, true},
    };
    std::vector<Candidate> candidates;
    for (const ExampleCase& c : cases) candidates.push_back(candidateWith(c.fill, 3.0f, 0.5f, c.score));
    candidates.push_back(candidateWith(1, 3.0f, 0.5f, 1.0f)); // beyond the count
    const std::vector<Candidate> before = candidates;
    evaluateFinalStage(candidates.data(), int32_t(std::size(cases)), OwnedStage(0, 0.375f).view());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ExampleCase& c = cases[i];
        Candidate expected = before[i];
        if (c.alive) expected.score = 0.375f;
        EXPECT_TRUE(test::sameCandidate(candidates[i], expected)) << c.name;
    }
    EXPECT_TRUE(test::sameCandidate(candidates.back(), before.back())) << "the record beyond the count";

    for (int32_t count : {0, -7}) {
        std::vector<Candidate> untouched = before;
        evaluateFinalStage(untouched.data(), count, OwnedStage(0, -5.0f).view());
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_TRUE(test::sameCandidate(untouched[i], before[i])) << "count " << count << ", candidate " << i;
    }
}

// Several units: the sum of output weight x exp(-0.005 d) plus the bias,
// against the direct computation.
TEST(FinalStageTest, ScoreIsTheWeightedSumOfKernels) {
    OwnedStage stage(4, 0.05f);
    stage.dequantScale = 0.0213f;
    const float hidden[4] = {0.8f, -0.3f, 1.7f, 0.45f};
    for (int u = 0; u < 4; ++u) {
        const std::vector<uint8_t> noise = test::noiseImage(kWindow, kWindow, 300 + uint32_t(u));
        // Weights near the scaled patches, so the kernels are not all 0.
        for (int i = 0; i < kWindowPixels; ++i) stage.unit(u)[i] = static_cast<int8_t>(noise[size_t(i)] % 80 + 40);
        stage.hiddenWeights[size_t(u)] = hidden[u];
    }
    forEachKernelTable([&] {
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            Candidate c{};
            const std::vector<uint8_t> pixels = test::noiseImage(kWindow, kWindow, seed);
            std::memcpy(c.patch, pixels.data(), kWindowPixels);
            c.invDev = kNormalisedInvDev;
            c.score = 1.0f;
            double expected = 0;
            double smallest = 1e300;
            for (int u = 0; u < 4; ++u) {
                const double d = referenceDistance(c.patch, c.invDev, stage.unit(u), stage.dequantScale);
                smallest = std::min(smallest, d);
                expected += hidden[u] * std::exp(-0.005 * d);
            }
            expected += stage.bias;
            ASSERT_LT(smallest, 600.0) << "the fixture's kernels are all negligible";
            evaluateFinalStage(&c, 1, stage.view());
            EXPECT_NEAR(c.score, expected, 1e-5) << "seed " << seed;
        }
    });
}

// This stage reads neither the weight sums of the units nor the mean of the
// candidate.
TEST(FinalStageTest, WeightSumsAndMeanAreIgnored) {
    OwnedStage stage(2, -0.3f);
    stage.dequantScale = 0.05f;
    for (int u = 0; u < 2; ++u)
        for (int i = 0; i < kWindowPixels; ++i) stage.unit(u)[i] = static_cast<int8_t>((i * (u + 3)) % 61 - 20);
    stage.hiddenWeights = {1.1f, 0.6f};
    Candidate base{};
    const std::vector<uint8_t> pixels = test::noiseImage(kWindow, kWindow, 42);
    std::memcpy(base.patch, pixels.data(), kWindowPixels);
    base.invDev = kNormalisedInvDev;
    base.score = 2.0f;
    Candidate reference = base;
    evaluateFinalStage(&reference, 1, stage.view());

    struct Variation {
        const char* name;
        float weightSum, weightSquareSum, mean;
    };
    const Variation variations[] = {
        {"weight sums", 1e6f, -4.0f, 0.0f},
        {"mean", 0.0f, 0.0f, 250.0f},
        {"not-a-number sums and mean", std::numeric_limits<float>::quiet_NaN(),
         std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()},
    };
    for (const Variation& v : variations) {
        OwnedStage changed = stage;
        changed.weightSum = {v.weightSum, -v.weightSum};
        changed.weightSquareSum = {v.weightSquareSum, v.weightSquareSum};
        Candidate c = base;
        c.mean = v.mean;
        evaluateFinalStage(&c, 1, changed.view());
        EXPECT_EQ(floatBits(c.score), floatBits(reference.score)) << v.name;
    }
}

} // namespace
} // namespace facescan

namespace facescan::test {
namespace {

// Blocks of scaled patches scored through each kernel table give, bit for
// bit, the scalar twin's sums, and those add up each patch's single-patch
// distances in unit order: every block size, and stages of 1 to 13 units,
// whole and partial batches of the units the kernels take at a time (up to
// six) with an odd unit out among them.
class FinalStageBlockTest : public KernelTableTest {};
FACESCAN_ALL_KERNEL_TABLES(FinalStageBlockTest);
class FinalStageVectorBlockTest : public KernelTableTest {};
FACESCAN_VECTOR_TABLES(FinalStageVectorBlockTest);

TEST_P(FinalStageBlockTest, BlockSumsEqualTheScalarTwinAndSingleDistances) {
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int trial = 0; trial < 40; ++trial) {
        const int unitCounts[] = {5, 6, 13, 1, 12, 2};
        OwnedStage stage(unitCounts[trial % 6]);
        stage.dequantScale = float(next() % 500 + 1) * 1e-4f;
        for (int u = 0; u < stage.nhidden(); ++u) {
            for (int i = 0; i < kWindowPixels; ++i) stage.unit(u)[i] = int8_t(int(next() % 255) - 127);
            stage.hiddenWeights[u] = float(int(next() % 2001) - 1000) * 1e-3f;
        }
        const NetStage view = stage.view();
        uint8_t patches[kDistanceBlock][kWindowPixels];
        float invDev[kDistanceBlock];
        alignas(32) float scaled[kDistanceBlock * kScaledPatchStride];
        for (int k = 0; k < kDistanceBlock; ++k) {
            for (uint8_t& p : patches[k]) p = uint8_t(next() >> 24);
            invDev[k] = trial == 0 ? 0.0135847125f : float(next() % 1000) * 1e-4f;
            scalePatch(patches[k], invDev[k], scaled + k * kScaledPatchStride);
        }
        for (int count = 1; count <= kDistanceBlock; ++count) {
            float expected[kDistanceBlock] = {};
            finalSumsScalar(scaled, count, view, expected);
            for (int k = 0; k < count; ++k) {
                float single = 0.0f;
                for (int u = 0; u < view.nhidden; ++u) {
                    const float d = patchDistanceScalar(patches[k], invDev[k], stage.unit(u), view.dequantScale);
                    single = single + finalUnitOutput(d, view.hiddenWeights[u]);
                }
                ASSERT_EQ(floatBits(expected[k]), floatBits(single)) << "trial " << trial << " patch " << k;
            }
            float sums[kDistanceBlock] = {};
            table().finalSums(scaled, count, view, sums);
            for (int k = 0; k < count; ++k) {
                ASSERT_EQ(floatBits(sums[k]), floatBits(expected[k]))
                    << "trial " << trial << " count " << count << " patch " << k;
            }
        }
    }
}

// Scaled patches whose distances to zero weights lie far past the
// exponential's underflow, across it (d near 87.3 / 0.005) and well inside
// it give the scalar twin's bits in every lane.
TEST_P(FinalStageVectorBlockTest, ExponentialRangeEndsAgreeWithTheScalarTwin) {
    const float firstInvDevs[] = {1.0f, 0.02720f, 0.001f}; // far past, across, inside
    for (float firstInvDev : firstInvDevs) {
        OwnedStage stage(3, 0.0f);
        stage.dequantScale = 0.01f;
        for (int u = 0; u < stage.nhidden(); ++u) stage.hiddenWeights[u] = 1.0f + float(u);
        const NetStage view = stage.view();
        alignas(32) float scaled[kDistanceBlock * kScaledPatchStride];
        for (int k = 0; k < kDistanceBlock; ++k) {
            uint8_t patch[kWindowPixels];
            std::memset(patch, 255, sizeof patch);
            scalePatch(patch, firstInvDev * (1.0f + 0.001f * float(k)), scaled + k * kScaledPatchStride);
        }
        float expected[kDistanceBlock] = {}, sums[kDistanceBlock] = {};
        finalSumsScalar(scaled, kDistanceBlock, view, expected);
        table().finalSums(scaled, kDistanceBlock, view, sums);
        for (int k = 0; k < kDistanceBlock; ++k) {
            EXPECT_EQ(floatBits(sums[k]), floatBits(expected[k])) << "inverse deviation " << firstInvDev << ", patch " << k;
        }
    }
}

} // namespace
} // namespace facescan::test
