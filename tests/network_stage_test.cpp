// Network stages: the exact integer dot product, the folded squared
// distance with its mean term, the rule that only live candidates are
// scored, and the score 0 for a patch without contrast.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "detector/kernel_exp.h"
#include "detector/kernels.h"
#include "detector/network_stage.h"
#include "tests/stage_support.h"
#include "tests/test_support.h"

namespace facescan {
namespace {

using test::candidateWith;
using test::floatBits;
using test::forEachKernelTable;
using test::OwnedStage;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A patch of seeded bytes in [low, low + span).
void fillPatch(uint8_t patch[kWindowPixels], uint32_t seed, int low, int span) {
    const std::vector<uint8_t> noise = test::noiseImage(kWindow, kWindow, seed);
    for (int i = 0; i < kWindowPixels; ++i) patch[i] = static_cast<uint8_t>(low + noise[i] % span);
}

// Seeded quantised weights in [low, low + span).
void fillWeights(int8_t weights[kWindowPixels], uint32_t seed, int low, int span) {
    const std::vector<uint8_t> noise = test::noiseImage(kWindow, kWindow, seed);
    for (int i = 0; i < kWindowPixels; ++i) weights[i] = static_cast<int8_t>(low + noise[i] % span);
}

// The patch's own mean and inverse deviation (over 361), in double.
void exactStatistics(const uint8_t patch[kWindowPixels], double& mean, double& invDev) {
    double sum = 0, squares = 0;
    for (int i = 0; i < kWindowPixels; ++i) {
        sum += patch[i];
        squares += double(patch[i]) * patch[i];
    }
    mean = sum / kWindowPixels;
    invDev = 1.0 / std::sqrt(squares / kWindowPixels - mean * mean);
}

struct DotCase {
    const char* name;
    int pixel;      // every pixel, unless single >= 0
    int weight;     // every weight, unless single >= 0
    int single;     // index of the only nonzero pixel and weight, or -1
    int32_t expected;
};

TEST(NetworkStageTest, DotProductIsExactWithUnsignedPixelsAndSignedWeights) {
    const DotCase cases[] = {
        {"largest positive", 255, 127, -1, 11690985},  // 361 x 255 x 127
        {"largest negative", 255, -127, -1, -11690985},
        {"zero weights", 255, 0, -1, 0},
        {"zero patch", 0, -127, -1, 0},
        {"pixel 200 is not -56", 200, -3, 5, -600},
        {"last element counts", 255, 127, 360, 32385},
        {"first element counts", 129, -127, 0, -16383},
    };
    forEachKernelTable([&] {
        for (const DotCase& c : cases) {
            uint8_t patch[kWindowPixels];
            int8_t weights[kWindowPixels];
            if (c.single < 0) {
                std::memset(patch, c.pixel, sizeof patch);
                std::memset(weights, c.weight, sizeof weights);
            } else {
                std::memset(patch, 0, sizeof patch);
                std::memset(weights, 0, sizeof weights);
                patch[c.single] = static_cast<uint8_t>(c.pixel);
                weights[c.single] = static_cast<int8_t>(c.weight);
            }
            EXPECT_EQ(patchDot(patch, weights), c.expected) << c.name;
        }
    });
}

// Each vector table against the scalar twin; skipped where it is missing.
class NetworkStageVectorTest : public test::KernelTableTest {};
FACESCAN_VECTOR_TABLES(NetworkStageVectorTest);

TEST_P(NetworkStageVectorTest, DotProductAgreesWithTheScalarTwin) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        uint8_t patch[kWindowPixels];
        int8_t weights[kWindowPixels];
        fillPatch(patch, seed, 0, 256);
        fillWeights(weights, seed * 7919u, -127, 255);
        EXPECT_EQ(table().patchDot(patch, weights), patchDotScalar(patch, weights)) << "seed " << seed;
    }
}

// One unit of zero weights and zero sums, output weight 1, bias -0.1: d is
// 361 whatever the patch, z -1.805, e 0.16447447, score 0.06447447.
TEST(NetworkStageTest, ZeroWeightUnitScoresTheSameForEveryPatch) {
    OwnedStage stage(1, -0.1f);
    std::vector<Candidate> candidates;
    candidates.push_back(candidateWith(0, 0.0f, 1.0f, 1.0f));
    candidates.push_back(candidateWith(255, 255.0f, 0.5f, 0.25f));
    Candidate noisy{};
    fillPatch(noisy.patch, 3, 0, 256);
    noisy.mean = 127.0f;
    noisy.invDev = 0.013f;
    noisy.score = 3.0f;
    candidates.push_back(noisy);
    forEachKernelTable([&] {
        std::vector<Candidate> scored = candidates;
        evaluateStage(scored.data(), int32_t(scored.size()), stage.view());
        for (size_t i = 0; i < scored.size(); ++i) EXPECT_FLOAT_EQ(scored[i].score, 0.06447447f) << "candidate " << i;
    });
}

struct LiveCase {
    const char* name;
    float score;
    bool evaluated;
};

// Only a score strictly greater than 0 is alive; the others keep their bits.
TEST(NetworkStageTest, OnlyLiveCandidatesAreScored) {
    const LiveCase cases[] = {
        {"zero", 0.0f, false},
        {"negative zero", -0.0f, false},
        {"negative", -0.5f, false},
        {"not a number", kNaN, false},
        {"minus infinity", -kInf, false},
        {"smallest positive", std::numeric_limits<float>::denorm_min(), true},
        {"one", 1.0f, true},
        {"infinity", kInf, true},
    };
    OwnedStage stage(0, 0.75f);
    for (const LiveCase& c : cases) {
        Candidate candidate = candidateWith(40, 40.0f, 0.1f, c.score);
        evaluateStage(&candidate, 1, stage.view());
        if (c.evaluated) {
            EXPECT_EQ(candidate.score, 0.75f) << c.name;
        } else {
            EXPECT_EQ(floatBits(candidate.score), floatBits(c.score)) << c.name << ": a dead score is left as it was";
        }
        EXPECT_EQ(candidate.mean, 40.0f) << c.name;
        EXPECT_EQ(candidate.invDev, 0.1f) << c.name;
    }
}

// With no hidden units the score is the bias exactly; a negative bias kills.
TEST(NetworkStageTest, NoHiddenUnitsGiveTheBias) {
    const float biases[] = {0.3f, -0.3f, 0.0f, 1e-30f};
    for (float bias : biases) {
        std::vector<Candidate> candidates(5);
        for (int i = 0; i < 5; ++i) candidates[i] = candidateWith(uint8_t(50 * i), 50.0f * i, 0.2f, 0.1f * (i + 1));
        evaluateStage(candidates.data(), 5, OwnedStage(0, bias).view());
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(floatBits(candidates[i].score), floatBits(bias)) << "bias " << bias << ", candidate " << i;
            EXPECT_EQ(candidates[i].score > 0.0f, bias > 0.0f) << "bias " << bias << ", candidate " << i;
        }
    }
}

TEST(NetworkStageTest, CountOfZeroOrLessChangesNothing) {
    std::vector<Candidate> candidates(3);
    for (int i = 0; i < 3; ++i) candidates[i] = candidateWith(uint8_t(10 + i), 10.0f + i, 0.5f, 1.0f + i);
    const std::vector<Candidate> before = candidates;
    for (int32_t count : {0, -1, -50000}) {
        evaluateStage(candidates.data(), count, OwnedStage(0, -1.0f).view());
        for (size_t i = 0; i < candidates.size(); ++i)
            EXPECT_TRUE(test::sameCandidate(candidates[i], before[i])) << "count " << count << ", candidate " << i;
    }
    // Only the first count records are considered.
    evaluateStage(candidates.data(), 2, OwnedStage(0, -1.0f).view());
    EXPECT_EQ(candidates[0].score, -1.0f);
    EXPECT_EQ(candidates[1].score, -1.0f);
    EXPECT_EQ(candidates[2].score, 3.0f) << "the record beyond count";
}

// A patch with no contrast (infinite or undefined inverse deviation) is not a
// face: the stage gives it 0, even where its bias alone would let it pass.
TEST(NetworkStageTest, NonFiniteInverseDeviationScoresZero) {
    const float invDevs[] = {kInf, -kInf, kNaN};
    OwnedStage passing(0, 5.0f);
    OwnedStage oneUnit(1, 5.0f);
    for (float invDev : invDevs) {
        for (OwnedStage* stage : {&passing, &oneUnit}) {
            Candidate live = candidateWith(77, 77.0f, invDev, 1.0f);
            evaluateStage(&live, 1, stage->view());
            EXPECT_EQ(floatBits(live.score), floatBits(0.0f))
                << "invDev " << invDev << ", " << stage->nhidden() << " units";
            Candidate dead = candidateWith(77, 77.0f, invDev, -2.0f);
            evaluateStage(&dead, 1, stage->view());
            EXPECT_EQ(dead.score, -2.0f) << "a dead candidate stays as it was, invDev " << invDev;
        }
    }
    // A finite inverse deviation, however large, is scored as usual.
    Candidate sharp = candidateWith(77, 77.0f, 1e30f, 1.0f);
    evaluateStage(&sharp, 1, passing.view());
    EXPECT_EQ(sharp.score, 5.0f);
}

// A negative output stays in the record, and a later stage does not revive it.
TEST(NetworkStageTest, NegativeScoreIsKeptAndStaysDead) {
    Candidate candidate = candidateWith(90, 90.0f, 0.05f, 0.5f);
    evaluateStage(&candidate, 1, OwnedStage(0, -0.25f).view());
    EXPECT_EQ(candidate.score, -0.25f) << "not clamped to 0";
    evaluateStage(&candidate, 1, OwnedStage(0, 9.0f).view());
    EXPECT_EQ(candidate.score, -0.25f) << "a rejected candidate stays rejected";
}

// The same stage twice: the survivors get the same scores again and the
// candidates killed the first time are not evaluated.
TEST(NetworkStageTest, SecondEvaluationRepeatsTheSurvivorsScores) {
    OwnedStage stage(2, -0.05f);
    fillWeights(stage.unit(0), 11, -40, 81);
    fillWeights(stage.unit(1), 12, -40, 81);
    stage.dequantScale = 0.02f;
    stage.hiddenWeights = {0.9f, -0.4f};
    stage.weightSum = {0.3f, -1.1f};
    stage.weightSquareSum = {200.0f, 180.0f};
    std::vector<Candidate> candidates(40);
    for (int i = 0; i < 40; ++i) {
        Candidate& c = candidates[i];
        fillPatch(c.patch, 100 + i, 20 * (i % 5), 60 + 4 * i);
        double mean, invDev;
        exactStatistics(c.patch, mean, invDev);
        c.mean = float(mean);
        c.invDev = float(invDev);
        c.score = 1.0f;
    }
    // A bias between the middle two outputs kills half of the candidates.
    std::vector<float> outputs;
    for (const Candidate& c : candidates) outputs.push_back(stageScore(c, stage.view()) - stage.bias);
    std::sort(outputs.begin(), outputs.end());
    stage.bias = -0.5f * (outputs[19] + outputs[20]);
    forEachKernelTable([&] {
        std::vector<Candidate> once = candidates;
        evaluateStage(once.data(), 40, stage.view());
        std::vector<Candidate> twice = once;
        evaluateStage(twice.data(), 40, stage.view());
        int survivors = 0;
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(floatBits(twice[i].score), floatBits(once[i].score)) << "candidate " << i;
            survivors += once[i].score > 0.0f;
        }
        // The fixture must both kill and keep, or it shows nothing.
        EXPECT_GT(survivors, 0);
        EXPECT_LT(survivors, 40);
    });
}

// The stage's steps as the arithmetic is written: dot product dequantised,
// mean term in weight units, every step in single precision.
float referenceScore(const Candidate& c, const OwnedStage& stage) {
    float a = 0.0f;
    for (int u = 0; u < int(stage.hiddenWeights.size()); ++u) {
        int32_t dot = 0;
        for (int i = 0; i < kWindowPixels; ++i) dot += int32_t(c.patch[i]) * stage.inputWeights[size_t(u) * 361 + i];
        float t = float(dot) * stage.dequantScale - stage.weightSum[size_t(u)] * c.mean;
        t = t * (c.invDev * 2.0f);
        const float d = (stage.weightSquareSum[size_t(u)] + 361.0f) - t;
        const float z = float(double(d) * -0.005);
        const float e = kernelExp(z);
        a = a + e * stage.hiddenWeights[size_t(u)];
    }
    return a + stage.bias;
}

struct MeanTermCase {
    const char* name;
    float dequantScale;
    int weightLow;  // quantised weights in [weightLow, weightLow + weightSpan)
    int weightSpan;
    int pixelLow;   // pixels in [pixelLow, pixelLow + pixelSpan)
    int pixelSpan;
};

// The folded distance is the squared distance between the standardised
// patch v = (p - m) invDev and the dequantised weights w = dequantScale q,
// for any dequantScale: checked against |v - w|^2 formed directly in double,
// and bit for bit against the step sequence.  The weight sums are those of
// the dequantised weights, so the two forms describe the same distance.
TEST(NetworkStageTest, MeanTermIsInWeightUnitsForAnyScale) {
    const MeanTermCase cases[] = {
        {"scale 1", 1.0f, -1, 3, 90, 80},
        {"scale 1/64", 0.015625f, -20, 100, 60, 140},
        {"scale 1/127", float(1.0 / 127.0), -30, 140, 100, 120},
        {"scale 0.0137", 0.0137f, 10, 100, 0, 256},
        {"scale 0.0041, bright patch", 0.0041f, -127, 255, 180, 76},
        {"scale 0.5", 0.5f, -2, 5, 30, 50},
    };
    for (const MeanTermCase& c : cases) {
        for (uint32_t seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
            Candidate candidate{};
            fillPatch(candidate.patch, seed, c.pixelLow, c.pixelSpan);
            double mean, invDev;
            exactStatistics(candidate.patch, mean, invDev);
            candidate.mean = float(mean);
            candidate.invDev = float(invDev);
            candidate.score = 1.0f;

            OwnedStage stage(1, 0.0f);
            stage.dequantScale = c.dequantScale;
            fillWeights(stage.unit(0), seed + 1000, c.weightLow, c.weightSpan);
            double sum = 0, squares = 0, direct = 0;
            for (int i = 0; i < kWindowPixels; ++i) {
                const double w = double(c.dequantScale) * stage.unit(0)[i];
                const double v = (candidate.patch[i] - mean) * invDev;
                sum += w;
                squares += w * w;
                direct += (v - w) * (v - w);
            }
            stage.weightSum[0] = float(sum);
            stage.weightSquareSum[0] = float(squares);

            forEachKernelTable([&] {
                Candidate scored = candidate;
                evaluateStage(&scored, 1, stage.view());
                const double expected = std::exp(-0.005 * direct);
                EXPECT_NEAR(scored.score, expected, 1e-4 * expected) << "distance " << direct;
                EXPECT_EQ(floatBits(scored.score), floatBits(referenceScore(candidate, stage)))
                    << "score " << scored.score << " against the step sequence";
            });

            // Scaling the mean term by dequantScale a second time would give
            // another distance wherever the scale is not 1: the fixture can
            // tell the two apart.
            if (c.dequantScale != 1.0f) {
                const double dot = patchDotScalar(candidate.patch, stage.unit(0));
                const double twiceScaled =
                    squares + 361 - 2 * invDev * c.dequantScale * (dot - stage.weightSum[0] * mean);
                EXPECT_GT(std::fabs(twiceScaled - direct), 1.0) << "the fixture does not exercise the mean term";
            }
        }
    }
}

// Several units with mixed output weights and a bias: every live candidate's
// score is the step sequence bit for bit, on every kernel table.
TEST(NetworkStageTest, SeveralUnitsFollowTheStepSequence) {
    OwnedStage stage(3, -0.2f);
    stage.dequantScale = 0.0213f;
    const float hidden[3] = {0.7f, -0.35f, 1.3f};
    for (int u = 0; u < 3; ++u) {
        fillWeights(stage.unit(u), 40 + u, -127, 255);
        double sum = 0, squares = 0;
        for (int i = 0; i < kWindowPixels; ++i) {
            const double w = double(stage.dequantScale) * stage.unit(u)[i] + 0.001 * (i % 7);
            sum += w;
            squares += w * w;
        }
        stage.weightSum[size_t(u)] = float(sum);
        stage.weightSquareSum[size_t(u)] = float(squares);
        stage.hiddenWeights[size_t(u)] = hidden[u];
    }
    std::vector<Candidate> candidates(64);
    for (int i = 0; i < 64; ++i) {
        Candidate& c = candidates[size_t(i)];
        fillPatch(c.patch, 500 + i, i % 64, 64 + 3 * i);
        double mean, invDev;
        exactStatistics(c.patch, mean, invDev);
        c.mean = float(mean);
        c.invDev = float(invDev);
        c.score = i % 9 == 0 ? 0.0f : 0.5f;
    }
    forEachKernelTable([&] {
        std::vector<Candidate> scored = candidates;
        evaluateStage(scored.data(), 64, stage.view());
        for (int i = 0; i < 64; ++i) {
            const Candidate& c = candidates[size_t(i)];
            const float expected = c.score > 0.0f ? referenceScore(c, stage) : c.score;
            EXPECT_EQ(floatBits(scored[size_t(i)].score), floatBits(expected)) << "candidate " << i;
            EXPECT_EQ(floatBits(stageScore(c, stage.view())), floatBits(referenceScore(c, stage))) << "candidate " << i;
        }
    });
}

} // namespace
} // namespace facescan

namespace facescan::test {
namespace {

// Batches of patches scored through each kernel table give, bit for bit,
// the scalar twin's sums and the one-candidate score, for every block size
// and for batches of several blocks, whole and partial (an eight-unit
// stage's whole blocks go through the AVX-512 kernel's pipeline):
// patches and weights at their extremes and at random, statistics over the
// range the stages see, several units so the order of the sums counts, and
// stages of 1 to 48 units: below and above the count from which the vector
// kernels copy each patch once instead of reading it block by block, whole
// and partial batches of the units the kernels take at a time (four or
// eight, and groups of four alone or in pairs), and one to three groups of
// sixteen, whole and partial, for the kernel that gives each unit a lane.
class NetworkStageBlockTest : public KernelTableTest {};
FACESCAN_ALL_KERNEL_TABLES(NetworkStageBlockTest);
class NetworkStageVectorBlockTest : public KernelTableTest {};
FACESCAN_VECTOR_TABLES(NetworkStageVectorBlockTest);

TEST_P(NetworkStageBlockTest, BlockSumsEqualTheScalarTwinAndSingleScores) {
    uint32_t seed = 99;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    auto unit = [&next] { return (next() >> 8) / 16777216.0f; };
    for (int trial = 0; trial < 48; ++trial) {
        const int unitCounts[] = {7, 17, 8, 16, 1, 26, 3, 12, 40, 48, 5, 13};
        OwnedStage stage(unitCounts[trial % 12], -0.25f);
        stage.dequantScale = 0.001f + 0.05f * unit();
        for (int u = 0; u < stage.nhidden(); ++u) {
            for (int i = 0; i < kWindowPixels; ++i) {
                stage.unit(u)[i] = trial == 0 ? int8_t(127 - 254 * (u % 2)) : int8_t(int(next() % 255) - 127);
            }
            stage.weightSum[u] = 40.0f * unit() - 20.0f;
            stage.weightSquareSum[u] = 400.0f * unit();
            stage.hiddenWeights[u] = 2.0f * unit() - 1.0f;
        }
        const NetStage view = stage.view();
        Candidate candidates[kStageBatch];
        const uint8_t* patches[kStageBatch];
        float means[kStageBatch], twiceInvDevs[kStageBatch];
        for (int k = 0; k < kStageBatch; ++k) {
            for (uint8_t& p : candidates[k].patch) p = trial == 0 ? 255 : uint8_t(next() >> 24);
            candidates[k].mean = 255.0f * unit();
            candidates[k].invDev = 0.002f + 0.1f * unit();
            patches[k] = candidates[k].patch;
            means[k] = candidates[k].mean;
            twiceInvDevs[k] = candidates[k].invDev * 2.0f;
        }
        for (int count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 24, 31, kStageBatch}) {
            float expected[kStageBatch] = {};
            stageSumsScalar(patches, count, view, means, twiceInvDevs, expected);
            float sums[kStageBatch] = {};
            table().stageSums(patches, count, view, means, twiceInvDevs, sums);
            for (int k = 0; k < count; ++k) {
                ASSERT_EQ(floatBits(sums[k]), floatBits(expected[k]))
                    << "trial " << trial << " count " << count << " patch " << k;
                if (count != kStageBatch) continue;
                useKernels(&kScalarKernels);
                const float single = stageScore(candidates[k], view);
                useKernels(&table());
                ASSERT_EQ(floatBits(sums[k] + view.bias), floatBits(single)) << "trial " << trial << " patch " << k;
            }
        }
    }
}

// Distances at the ends of the exponential's range give the scalar bits in
// every lane of every vector table: units far past the underflow (e = 0), units across it, and
// negative distances whose argument the exponential clamps; for a stage of
// eight units, whose whole blocks the AVX-512 kernel pipelines, and one of
// twenty.
TEST_P(NetworkStageVectorBlockTest, ExponentialRangeEndsAgreeWithTheScalarTwin) {
    struct RangeCase {
        const char* name;
        float firstSquareSum; // weightSquareSum of unit 0
        float squareSumStep;  // added for each further unit
    };
    const RangeCase cases[] = {
        {"far past the underflow", 1e6f, 1e5f},
        {"across the underflow", 17000.0f, 40.0f},
        {"negative distances, clamped", -1e5f, -1e4f},
    };
    for (const RangeCase& c : cases) {
        for (int units : {8, 20}) {
            OwnedStage stage(units, 0.0f);
            stage.dequantScale = 0.01f;
            for (int u = 0; u < stage.nhidden(); ++u) {
                for (int i = 0; i < kWindowPixels; ++i) stage.unit(u)[i] = int8_t((i * 13 + u * 7) % 255 - 127);
                stage.weightSquareSum[u] = c.firstSquareSum + c.squareSumStep * float(u);
                stage.weightSum[u] = float(u % 5) - 2.0f;
            }
            const NetStage view = stage.view();
            Candidate candidates[kStageBatch];
            const uint8_t* patches[kStageBatch];
            float means[kStageBatch], twiceInvDevs[kStageBatch];
            for (int k = 0; k < kStageBatch; ++k) {
                for (int i = 0; i < kWindowPixels; ++i)
                    candidates[k].patch[i] = uint8_t((i * (k % kDotBlock + 3)) % 256);
                means[k] = 100.0f + 10.0f * float(k % kDotBlock);
                twiceInvDevs[k] = 0.02f * float(k % kDotBlock + 1);
                patches[k] = candidates[k].patch;
            }
            float expected[kStageBatch] = {}, sums[kStageBatch] = {};
            stageSumsScalar(patches, kStageBatch, view, means, twiceInvDevs, expected);
            table().stageSums(patches, kStageBatch, view, means, twiceInvDevs, sums);
            for (int k = 0; k < kStageBatch; ++k)
                EXPECT_EQ(floatBits(sums[k]), floatBits(expected[k]))
                    << c.name << ", " << units << " units, patch " << k;
        }
    }
}

} // namespace
} // namespace facescan::test
