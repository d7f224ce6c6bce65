// The first-stage scan: the built-in units, the two correlations, the score
// in single precision with a double-precision exponential, the candidate
// test at its exact threshold, and the candidate list with its cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <limits>
#include <vector>

#include "detector/first_stage.h"
#include "detector/kernels.h"
#include "detector/worker_pool.h"
#include "tests/stage_support.h"
#include "tests/test_support.h"

namespace facescan {
namespace {

// The three units, a copy of the weight tables kept apart from the detector's
// own table so that the reference below does not borrow from it.
struct Unit {
    int vertical[kWindow];
    int horizontal[kWindow];
    int verticalSum, horizontalSum;
    float c, s, k, alpha;
};

const Unit kUnits[3] = {
    {{57, 24, 23, 33, 68, 13, -88, -113, -127, -86, -78, -73, -38, 11, 44, 33, -1, -4, 40},
     {-6, -21, -73, -88, -103, -119, -25, 86, 31, -58, 10, 80, 23, -92, -127, -86, -75, -49, -22},
     -262, -714, 467.46472f, 0.000123f, 187068.0f, 4.408528f},
    {{101, 8, -67, -31, -96, -47, 95, 99, 127, 44, -66, -67, -18, -17, -41, -11, 12, 13, 37},
     {17, 13, 9, -16, -56, -99, -115, -80, -119, -127, -91, -107, -77, -71, -76, -23, 1, 0, 18},
     75, -999, 381.101f, 0.000051f, -74925.0f, -6.969935f},
    {{53, 1, -69, -84, -127, -107, -63, -20, -29, -39, -3, 21, 23, 13, -26, -34, -18, 33, 8},
     {-10, -15, -21, 21, 48, 53, 37, 64, 8, -127, -25, 76, 46, 46, 47, 26, 8, -3, 13},
     -467, 292, 403.14505f, 0.000138f, -136364.0f, 5.097197f},
};

TEST(FirstStageTest, BuiltInUnitsHoldTheirWeights) {
    for (int u = 0; u < 3; ++u) {
        const Unit& want = kUnits[u];
        const FirstStageUnit& got = kFirstStageUnits[u];
        int verticalSum = 0, horizontalSum = 0;
        for (int i = 0; i < kWindow; ++i) {
            EXPECT_EQ(got.vertical[i], want.vertical[i]) << "unit " << u << " vertical " << i;
            EXPECT_EQ(got.horizontal[i], want.horizontal[i]) << "unit " << u << " horizontal " << i;
            verticalSum += want.vertical[i];
            horizontalSum += want.horizontal[i];
        }
        // The listed sums guard the transcription of the lists themselves.
        EXPECT_EQ(verticalSum, want.verticalSum) << "unit " << u;
        EXPECT_EQ(horizontalSum, want.horizontalSum) << "unit " << u;
        EXPECT_EQ(want.k, float(verticalSum * horizontalSum)) << "unit " << u;
        EXPECT_EQ(got.c, want.c) << "unit " << u;
        EXPECT_EQ(got.s, want.s) << "unit " << u;
        EXPECT_EQ(got.k, want.k) << "unit " << u;
        EXPECT_EQ(got.alpha, want.alpha) << "unit " << u;
    }
}

// Template response at centre (x, y): exact integer row sums, then the rows
// accumulated in single precision in tap order.
float referenceResponse(const uint8_t* image, int width, int x, int y, const Unit& unit) {
    float sum = 0.0f;
    for (int j = 0; j < kWindow; ++j) {
        int32_t row = 0;
        for (int i = 0; i < kWindow; ++i) row += unit.horizontal[i] * image[(y - 9 + j) * width + x - 9 + i];
        sum = sum + static_cast<float>(row) * static_cast<float>(unit.vertical[j]);
    }
    return sum;
}

// The score step by step: single precision left to right, the exponential in
// double precision from the single-precision argument (or, for contrast, in
// single precision).
float referenceScore(float m, float r, const float responses[3], bool singleExp = false) {
    const float v = 2.0f * r;
    float terms[3];
    for (int u = 0; u < 3; ++u) {
        const Unit& unit = kUnits[u];
        const float km = unit.k * m;
        const float centred = responses[u] - km;
        const float sv = unit.s * v;
        const float product = sv * centred;
        const float d = unit.c - product;
        const float z = -0.005f * d;
        const float e = singleExp ? std::exp(z) : static_cast<float>(std::exp(static_cast<double>(z)));
        terms[u] = unit.alpha * e;
    }
    const float ab = terms[0] + terms[1];
    return ab + terms[2];
}

// The scan's band kernels and row scoring run through the kernel table, so
// the tests of the scan run once on each table, skipped where the processor
// lacks one.
class FirstStageKernelTest : public test::KernelTableTest {};
FACESCAN_ALL_KERNEL_TABLES(FirstStageKernelTest);

TEST(FirstStageTest, CorrelationsMatchTheDirectSums) {
    const int w = 23, h = 21;
    const std::vector<uint8_t> image = test::noiseImage(w, h, 3);
    for (int u = 0; u < 3; ++u) {
        int8_t horizontal[kWindow], vertical[kWindow];
        for (int i = 0; i < kWindow; ++i) {
            horizontal[i] = static_cast<int8_t>(kUnits[u].horizontal[i]);
            vertical[i] = static_cast<int8_t>(kUnits[u].vertical[i]);
        }
        std::vector<int32_t> rows(w * h, INT32_MIN);
        correlateRows(image.data(), horizontal, rows.data(), w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (x < 9 || x > w - 10) {
                    EXPECT_EQ(rows[y * w + x], INT32_MIN) << "border written at " << x << "," << y;
                    continue;
                }
                int32_t sum = 0;
                for (int i = 0; i < kWindow; ++i) sum += kUnits[u].horizontal[i] * image[y * w + x - 9 + i];
                EXPECT_EQ(rows[y * w + x], sum) << "unit " << u << " at " << x << "," << y;
            }
        std::vector<float> responses(w * h, std::numeric_limits<float>::quiet_NaN());
        correlateColumns(rows.data(), vertical, responses.data(), w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float got = responses[y * w + x];
                if (x < 9 || x > w - 10 || y < 9 || y > h - 10) {
                    EXPECT_TRUE(std::isnan(got)) << "border written at " << x << "," << y;
                    continue;
                }
                EXPECT_EQ(got, referenceResponse(image.data(), w, x, y, kUnits[u])) << "unit " << u << " at " << x << "," << y;
            }
    }
}

// Row sums near the bound make the vertical products exceed 2^24, so the
// single-precision rounding of each product and partial sum shows.
TEST(FirstStageTest, VerticalPassRoundsEachStep) {
    const int w = 19, h = 19;
    std::vector<int32_t> in(w * h);
    for (int i = 0; i < w * h; ++i) in[i] = ((i * 7919) % 1240321) - 620160;
    int8_t weights[kWindow];
    for (int j = 0; j < kWindow; ++j) weights[j] = static_cast<int8_t>(j % 2 ? -127 + j : 127 - j);
    float out[19 * 19];
    correlateColumns(in.data(), weights, out, w, h);
    float expected = 0.0f;
    int64_t exact = 0;
    for (int j = 0; j < kWindow; ++j) {
        expected = expected + static_cast<float>(in[j * w + 9]) * static_cast<float>(weights[j]);
        exact += int64_t(in[j * w + 9]) * weights[j];
    }
    EXPECT_EQ(out[9 * w + 9], expected);
    EXPECT_NE(double(expected), double(exact)) << "the fixture must need rounding";
}

TEST(FirstStageTest, CorrelationsSkipImagesSmallerThanAWindow) {
    const std::vector<uint8_t> image = test::noiseImage(40, 40, 9);
    const int8_t* weights = kFirstStageUnits[0].horizontal;
    const struct {
        int w, h;
        bool rowsWritten, columnsWritten;
    } cases[] = {{18, 40, false, false}, {40, 0, false, false}, {40, 1, true, false}, {40, 18, true, false},
                 {19, 19, true, true},   {0, 0, false, false}};
    for (const auto& c : cases) {
        std::vector<int32_t> rows(40 * 40, 12345);
        correlateRows(image.data(), weights, rows.data(), c.w, c.h);
        bool rowsWritten = false;
        for (int32_t v : rows) rowsWritten |= v != 12345;
        EXPECT_EQ(rowsWritten, c.rowsWritten) << c.w << " x " << c.h;
        std::vector<float> columns(40 * 40, 0.5f);
        correlateColumns(rows.data(), kFirstStageUnits[0].vertical, columns.data(), c.w, c.h);
        bool columnsWritten = false;
        for (float v : columns) columnsWritten |= v != 0.5f;
        EXPECT_EQ(columnsWritten, c.columnsWritten) << c.w << " x " << c.h;
    }
}

// Seeded inputs spread over the range the detector sees; the table must
// contain cases where a single-precision exponential would round otherwise.
TEST(FirstStageTest, ScoreUsesADoubleExponentialOfTheSingleArgument) {
    uint32_t seed = 2024;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0f;
    };
    int differsFromSingleExp = 0;
    for (int i = 0; i < 2000; ++i) {
        const float m = 255.0f * next();
        const float r = 0.005f + 0.05f * next();
        float responses[3];
        for (int u = 0; u < 3; ++u) {
            const float t = 800.0f * next() - 400.0f; // the scaled template's dot product
            responses[u] = kUnits[u].k * m + t / (kUnits[u].s * 2.0f * r);
        }
        const float expected = referenceScore(m, r, responses);
        ASSERT_EQ(firstStageScore(m, r, responses[0], responses[1], responses[2]), expected)
            << "m " << m << " r " << r << " responses " << responses[0] << " " << responses[1] << " " << responses[2];
        differsFromSingleExp += referenceScore(m, r, responses, true) != expected;
    }
    EXPECT_GT(differsFromSingleExp, 0) << "no case tells the two exponentials apart";
}

// Rows of random windows with the threshold exactly at one window's score,
// one step below and one step above it: the chosen row kernel lists exactly
// the windows the scalar row lists, in order, with their exact scores, so
// the vector path's approximate exponential never decides a window near the
// threshold.  The units' arguments lie where a frame's do (-4.4 to 0) and
// then ever wider, to +-87, where the bound's own roundings are largest.
TEST_P(FirstStageKernelTest, RowScoringDecidesWindowsAtTheThresholdExactly) {
    uint32_t seed = 4711;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0f;
    };
    const int count = 21; // two vector blocks and a tail
    std::vector<float> means(count), invDevs(count), scalarScores(count), scores(count);
    std::vector<int32_t> scalarColumns(count), columns(count);
    std::vector<float> responses[3] = {std::vector<float>(count), std::vector<float>(count),
                                       std::vector<float>(count)};
    // Per case: the trials, and the arguments' spread (0 for a frame's).
    const struct {
        int trials;
        float spread;
    } cases[] = {{300, 0.0f}, {3000, 20.0f}, {3000, 60.0f}, {6000, 87.0f}};
    int decided = 0;
    for (const auto& range : cases) {
        for (int trial = 0; trial < range.trials; ++trial) {
            for (int i = 0; i < count; ++i) {
                means[i] = 255.0f * next();
                invDevs[i] = i % 7 == 3 ? -1.0f : 0.005f + 0.05f * next();
                for (int u = 0; u < 3; ++u) {
                    // t = c - d, the argument -0.005 d.
                    const float t = range.spread == 0.0f
                                        ? 800.0f * next() - 400.0f
                                        : kUnits[u].c + 200.0f * range.spread * (2.0f * next() - 1.0f);
                    responses[u][i] = kUnits[u].k * means[i] + t / (kUnits[u].s * 2.0f * std::fabs(invDevs[i]));
                }
            }
            const int target = trial % count;
            const float s = firstStageScore(means[target], invDevs[target], responses[0][target], responses[1][target],
                                            responses[2][target]);
            if (!std::isfinite(s)) continue;
            for (float threshold : {s, std::nextafter(s, -INFINITY), std::nextafter(s, INFINITY)}) {
                const int expected = firstStageRowScalar(means.data(), invDevs.data(), responses[0].data(),
                                                         responses[1].data(), responses[2].data(), count, threshold,
                                                         scalarScores.data(), scalarColumns.data());
                const int passing = kernels().firstStageRow(means.data(), invDevs.data(), responses[0].data(),
                                                            responses[1].data(), responses[2].data(), count, threshold,
                                                            scores.data(), columns.data());
                ASSERT_EQ(passing, expected) << "spread " << range.spread << " trial " << trial << " threshold " << threshold;
                int listed = 0;
                for (int i = 0; i < count; ++i) {
                    const float exact = firstStageScore(means[i], invDevs[i], responses[0][i], responses[1][i],
                                                        responses[2][i]);
                    if (!(exact > threshold && invDevs[i] > 0.0f)) continue;
                    ASSERT_LT(listed, passing) << "trial " << trial << " window " << i;
                    ASSERT_EQ(columns[listed], i) << "trial " << trial;
                    ASSERT_EQ(scalarColumns[listed], i) << "trial " << trial;
                    ASSERT_EQ(test::floatBits(scores[listed]), test::floatBits(exact)) << "trial " << trial << " window " << i;
                    ASSERT_EQ(test::floatBits(scalarScores[listed]), test::floatBits(exact)) << "trial " << trial;
                    ++listed;
                }
                ASSERT_EQ(listed, passing) << "trial " << trial;
                decided += invDevs[target] > 0.0f;
            }
        }
    }
    EXPECT_GT(decided, 20000) << "too few thresholds fell on a live window";
}

// Windows whose exponentials come near the single-precision overflow, where
// a term may be infinite and the sum of two of opposite sign NaN: the chosen
// row kernel passes exactly the windows the scalar row passes, with their
// exact scores, whatever its own exponential does there.
TEST_P(FirstStageKernelTest, RowScoringNearTheExponentialsOverflowFollowsTheExactScore) {
    // Arguments of the exponential, combined per window over the three units.
    const float arguments[] = {-120.0f, -2.0f, 0.0f, 80.5f, 86.0f, 88.3f, 88.5f, 88.8f, 95.0f};
    constexpr int kArguments = sizeof arguments / sizeof arguments[0];
    const int count = kArguments * kArguments; // every pair for units A and B
    std::vector<float> means(count), invDevs(count), scalarScores(count), scores(count);
    std::vector<float> responses[3] = {std::vector<float>(count), std::vector<float>(count),
                                       std::vector<float>(count)};
    for (int i = 0; i < count; ++i) {
        means[i] = 100.0f;
        invDevs[i] = 0.02f;
        const float z[3] = {arguments[i % kArguments], arguments[i / kArguments], arguments[(5 * i) % kArguments]};
        for (int u = 0; u < 3; ++u) {
            // d = c - t with z = -0.005 d, t the scaled template's dot product.
            const float t = kUnits[u].c + 200.0f * z[u];
            responses[u][i] = kUnits[u].k * means[i] + t / (kUnits[u].s * 2.0f * invDevs[i]);
        }
    }
    std::vector<int32_t> scalarColumns(count), columns(count);
    for (float threshold : {-3e38f, -1e30f, 0.0f, 1e30f, 3e38f}) {
        const int expected = firstStageRowScalar(means.data(), invDevs.data(), responses[0].data(), responses[1].data(),
                                                 responses[2].data(), count, threshold, scalarScores.data(),
                                                 scalarColumns.data());
        const int passing = kernels().firstStageRow(means.data(), invDevs.data(), responses[0].data(),
                                                    responses[1].data(), responses[2].data(), count, threshold,
                                                    scores.data(), columns.data());
        ASSERT_EQ(passing, expected) << "threshold " << threshold;
        for (int i = 0; i < passing; ++i) {
            EXPECT_EQ(columns[i], scalarColumns[i]) << "threshold " << threshold << " pass " << i;
            EXPECT_EQ(test::floatBits(scores[i]), test::floatBits(scalarScores[i]))
                << "threshold " << threshold << " window " << columns[i];
        }
    }
}

// With no threshold every live window is scored exactly, so the exact
// scores of a vector table are seen for a dense sweep of the exponential's
// arguments: one unit swept over the whole range its float result spans
// (from below the smallest subnormal to past the overflow) with the other
// two near zero, where the score is that unit's term alone and a one-bit
// difference in its exponential shows; then all three at random.  Every
// score has the scalar row's bits.
TEST_P(FirstStageKernelTest, ExactScoresOverTheExponentialsRangeHaveTheScalarBits) {
    uint32_t seed = 2027;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0f;
    };
    const int count = 4 * 20000 + 13; // off the vector blocks
    std::vector<float> means(count), invDevs(count), scalarScores(count), scores(count);
    std::vector<int32_t> scalarColumns(count), columns(count);
    std::vector<float> responses[3] = {std::vector<float>(count), std::vector<float>(count),
                                       std::vector<float>(count)};
    for (int i = 0; i < count; ++i) {
        means[i] = 255.0f * next();
        invDevs[i] = i % 101 == 7 ? -1.0f : 0.005f + 0.05f * next();
        const int swept = i / 20000; // 0 to 2 one unit, 3 all of them
        float z[3];
        for (int u = 0; u < 3; ++u) {
            z[u] = swept == 3 ? -110.0f + 205.0f * next() : u == swept ? -110.0f + 205.0f * (i % 20000) / 20000.0f
                                                                       : -200.0f;
        }
        if (i % 997 == 5) z[i % 3] = 5000.0f; // far past the overflow, and far below zero
        if (i % 991 == 3) z[i % 3] = -5000.0f;
        for (int u = 0; u < 3; ++u) {
            const float t = kUnits[u].c + 200.0f * z[u];
            responses[u][i] = kUnits[u].k * means[i] + t / (kUnits[u].s * 2.0f * std::fabs(invDevs[i]));
        }
    }
    const float threshold = -std::numeric_limits<float>::infinity();
    const int expected = firstStageRowScalar(means.data(), invDevs.data(), responses[0].data(), responses[1].data(),
                                             responses[2].data(), count, threshold, scalarScores.data(),
                                             scalarColumns.data());
    const int passing = kernels().firstStageRow(means.data(), invDevs.data(), responses[0].data(), responses[1].data(),
                                                responses[2].data(), count, threshold, scores.data(), columns.data());
    ASSERT_EQ(passing, expected);
    EXPECT_GT(passing, count * 9 / 10) << "too few windows scored";
    for (int i = 0; i < passing; ++i) {
        ASSERT_EQ(columns[i], scalarColumns[i]) << "pass " << i;
        ASSERT_EQ(test::floatBits(scores[i]), test::floatBits(scalarScores[i]))
            << "window " << columns[i] << ": " << scores[i] << " against " << scalarScores[i];
    }
}

// Random pixel rows through both tables' row pass, each row exactly as long
// as the kernels may read (its width and the padding), for widths on and
// off the vector blocks: the same exact sums at every centre.  Then rows of
// such sums through both column passes for one to four rows of centres: the
// same bits as the sum in tap order.
class FirstStageVectorTest : public test::KernelTableTest {};
FACESCAN_VECTOR_TABLES(FirstStageVectorTest);

TEST_P(FirstStageVectorTest, BandKernelsMatchTheScalarTwinsBitForBit) {
    const DetectorKernels* vector = &table();
    uint32_t seed = 99;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // Random pixels, and the extremes: every pixel 255, and runs of 255 and
    // 0 that bring the sums near their bounds, with ring rows at theirs.
    enum Pixels { randomPixels, allBright, brightAndDark };
    const std::pair<int, Pixels> cases[] = {{19, randomPixels}, {20, randomPixels}, {23, randomPixels},
                                            {37, randomPixels}, {50, randomPixels}, {51, randomPixels},
                                            {52, randomPixels}, {83, randomPixels}, {641, randomPixels},
                                            {64, allBright},    {83, brightAndDark}, {641, brightAndDark}};
    for (const auto& [w, pixels] : cases) {
        SCOPED_TRACE("width " + std::to_string(w) + ", pixels " + std::to_string(int(pixels)));
        const int64_t stride = bandStride(w);
        const int count = w - 2 * 9;
        std::vector<uint8_t> row(size_t(w + kBandPadding));
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = pixels == randomPixels ? uint8_t(next()) : pixels == allBright || (i / 3) % 2 ? 255 : 0;
        std::vector<int32_t> pairs(static_cast<size_t>(stride));
        std::vector<float> scalarOut(size_t(3 * stride), -1.0f), vectorOut(size_t(3 * stride), -1.0f);
        float* const scalarRows[3] = {&scalarOut[0], &scalarOut[size_t(stride)], &scalarOut[size_t(2 * stride)]};
        float* const vectorRows[3] = {&vectorOut[0], &vectorOut[size_t(stride)], &vectorOut[size_t(2 * stride)]};
        kScalarKernels.firstStageRowPass(row.data(), w, pairs.data(), scalarRows);
        vector->firstStageRowPass(row.data(), w, pairs.data(), vectorRows);
        for (int u = 0; u < 3; ++u)
            for (int x = 9; x <= w - 10; ++x) {
                int32_t sum = 0;
                for (int i = 0; i < kWindow; ++i) sum += kUnits[u].horizontal[i] * row[size_t(x - 9 + i)];
                ASSERT_EQ(scalarRows[u][x], float(sum)) << "unit " << u << " at " << x;
                ASSERT_EQ(test::floatBits(vectorRows[u][x]), test::floatBits(scalarRows[u][x])) << "unit " << u << " at " << x;
            }

        std::vector<float> ring(size_t(3 * kBandRingRows * stride));
        for (float& v : ring)
            v = pixels == randomPixels ? float(int32_t(next() % 1230001) - 615000) : next() % 2 ? 620160.0f : -620160.0f;
        const float* rows[3 * kBandRingRows];
        for (int i = 0; i < 3 * kBandRingRows; ++i) rows[i] = &ring[size_t(i * stride)];
        for (int outputRows = 1; outputRows <= kCentreRowsAtOnce; ++outputRows) {
            std::vector<float> scalarResponses(size_t(3 * kCentreRowsAtOnce * stride), 0.5f);
            std::vector<float> vectorResponses(scalarResponses);
            float* scalarTargets[3 * kCentreRowsAtOnce];
            float* vectorTargets[3 * kCentreRowsAtOnce];
            for (int i = 0; i < 3 * kCentreRowsAtOnce; ++i) {
                scalarTargets[i] = &scalarResponses[size_t(i * stride)];
                vectorTargets[i] = &vectorResponses[size_t(i * stride)];
            }
            kScalarKernels.firstStageColumnPass(rows, outputRows, count, scalarTargets);
            vector->firstStageColumnPass(rows, outputRows, count, vectorTargets);
            for (int r = 0; r < outputRows; ++r)
                for (int u = 0; u < 3; ++u)
                    for (int x = 9; x < 9 + count; ++x) {
                        float expected = 0.0f;
                        for (int j = 0; j < kWindow; ++j)
                            expected = expected + rows[u * kBandRingRows + r + j][x] * float(kUnits[u].vertical[j]);
                        const std::string where = std::to_string(outputRows) + " rows, row " + std::to_string(r) +
                                                  " unit " + std::to_string(u) + " at " + std::to_string(x);
                        ASSERT_EQ(test::floatBits(scalarTargets[r * 3 + u][x]), test::floatBits(expected)) << where;
                        ASSERT_EQ(test::floatBits(vectorTargets[r * 3 + u][x]), test::floatBits(expected)) << where;
                    }
        }
    }
}

void scan(DetectorState& state, float fb, WorkerPool* workers = nullptr, int32_t capacity = 0) {
    scanFirstStage(state.levels, state.levelImages, state.meanImages, state.invDevImages, state.candidates,
                   capacity > 0 ? capacity : state.candidateCapacity, state.candidateCount, state.droppedCandidates, fb,
                   state.scratch, workers);
}

struct Window {
    int level, x, y;
    float score;
};

// Every window of every level scored by the reference, in scan order.
std::vector<Window> referenceWindows(const DetectorState& state) {
    std::vector<Window> windows;
    for (int k = 0; k < kLevelCount; ++k) {
        const int w = state.levels[k].width, h = state.levels[k].height;
        for (int y = 9; y <= h - 10; ++y)
            for (int x = 9; x <= w - 10; ++x) {
                float responses[3];
                for (int u = 0; u < 3; ++u) responses[u] = referenceResponse(state.levelImages[k], w, x, y, kUnits[u]);
                const float m = state.meanImages[k][y * w + x];
                const float r = state.invDevImages[k][y * w + x];
                windows.push_back(Window{k, x, y, referenceScore(m, r, responses)});
            }
    }
    return windows;
}

const Candidate* findCandidate(const DetectorState& state, int level, int x, int y) {
    for (int i = 0; i < state.candidateCount; ++i) {
        const Candidate& c = state.candidates[i];
        if (c.levelOrSize == level && c.x == x && c.y == y) return &c;
    }
    return nullptr;
}

// A 45 x 30 frame has two levels that hold windows (45 x 30 and 34 x 23).
// Noise with a flat block: for each threshold the list holds exactly the
// non-flat windows whose reference score exceeds -fb, in scan order, with
// every field as the level and its statistics give it.
TEST_P(FirstStageKernelTest, CandidatesAreThePassingWindowsInScanOrder) {
    const int w = 45, h = 30;
    test::LoadedState loaded(w, h);
    DetectorState& state = loaded.state;
    std::vector<uint8_t> grey = test::noiseImage(w, h, 77);
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 24; ++x) grey[y * w + x] = 90;
    test::buildLevels(state, grey.data(), w, h);
    const std::vector<Window> windows = referenceWindows(state);
    ASSERT_EQ(windows.size(), size_t(27 * 12 + 16 * 5));

    for (float fb : {1000.0f, 2.5f, 0.0f, -0.75f, -1e30f}) {
        scan(state, fb);
        int n = 0;
        int flatPassing = 0;
        for (const Window& window : windows) {
            const int lw = state.levels[window.level].width;
            const float invDev = state.invDevImages[window.level][window.y * lw + window.x];
            if (!(window.score > -fb)) continue;
            if (!(invDev > 0.0f)) {
                ++flatPassing;
                continue;
            }
            ASSERT_LT(n, state.candidateCount) << "fb " << fb;
            const Candidate& c = state.candidates[n++];
            const std::string where = "fb " + std::to_string(fb) + " level " + std::to_string(window.level) + " at " +
                                      std::to_string(window.x) + "," + std::to_string(window.y);
            ASSERT_EQ(c.levelOrSize, window.level) << where;
            ASSERT_EQ(c.x, window.x) << where;
            ASSERT_EQ(c.y, window.y) << where;
            EXPECT_EQ(c.mean, state.meanImages[window.level][window.y * lw + window.x]) << where;
            EXPECT_EQ(c.invDev, invDev) << where;
            EXPECT_EQ(c.score, window.score + fb) << where;
            EXPECT_GT(c.score, 0.0f) << where;
            for (int r = 0; r < kWindow; ++r)
                for (int col = 0; col < kWindow; ++col)
                    ASSERT_EQ(c.patch[r * kWindow + col],
                              state.levelImages[window.level][(window.y - 9 + r) * lw + window.x - 9 + col])
                        << where << " patch " << r << "," << col;
        }
        EXPECT_EQ(state.candidateCount, n) << "fb " << fb;
        if (fb == 1000.0f) {
            EXPECT_GT(flatPassing, 0) << "the flat block must hold windows that score high enough";
        }
    }
}

// The window's score s is the threshold when fb = -s: it is not a candidate;
// fb one step of single precision higher makes it one.
TEST_P(FirstStageKernelTest, ScoreExactlyAtTheThresholdIsRejected) {
    const int w = 45, h = 30;
    test::LoadedState loaded(w, h);
    DetectorState& state = loaded.state;
    const std::vector<uint8_t> grey = test::noiseImage(w, h, 31);
    test::buildLevels(state, grey.data(), w, h);
    for (auto [x, y] : {std::pair{12, 11}, std::pair{35, 20}, std::pair{9, 9}}) {
        const float m = state.meanImages[0][y * w + x];
        const float r = state.invDevImages[0][y * w + x];
        ASSERT_GT(r, 0.0f);
        float responses[3];
        for (int u = 0; u < 3; ++u) responses[u] = referenceResponse(grey.data(), w, x, y, kUnits[u]);
        const float s = firstStageScore(m, r, responses[0], responses[1], responses[2]);
        ASSERT_EQ(s, referenceScore(m, r, responses));

        scan(state, -s);
        EXPECT_EQ(findCandidate(state, 0, x, y), nullptr) << "score equal to -fb at " << x << "," << y;
        const float above = std::nextafter(-s, std::numeric_limits<float>::infinity());
        scan(state, above);
        const Candidate* c = findCandidate(state, 0, x, y);
        ASSERT_NE(c, nullptr) << "fb one step higher at " << x << "," << y;
        EXPECT_EQ(c->score, s + above);
        EXPECT_GT(c->score, 0.0f);
        scan(state, std::nextafter(-s, -std::numeric_limits<float>::infinity()));
        EXPECT_EQ(findCandidate(state, 0, x, y), nullptr) << "fb one step lower at " << x << "," << y;
    }
}

TEST_P(FirstStageKernelTest, FlatFrameHasNoCandidates) {
    test::LoadedState loaded(64, 48);
    std::vector<uint8_t> grey(64 * 48, 140);
    test::buildLevels(loaded.state, grey.data(), 64, 48);
    scan(loaded.state, 1e30f);
    EXPECT_EQ(loaded.state.candidateCount, 0);
}

struct NarrowCase {
    int width, height;
    int candidates;
};

// A level exactly 19 pixels across has one column (or row) of centres, at
// 9; one pixel less has none.  Every window of the noise passes.
TEST_P(FirstStageKernelTest, NarrowLevelsHaveOneOrNoLineOfWindows) {
    const NarrowCase cases[] = {{19, 25, 7}, {25, 19, 7}, {19, 19, 1}, {18, 25, 0}, {25, 18, 0}, {18, 18, 0}};
    for (const NarrowCase& c : cases) {
        test::LoadedState loaded(c.width, c.height);
        const std::vector<uint8_t> grey = test::noiseImage(c.width, c.height, 101);
        test::buildLevels(loaded.state, grey.data(), c.width, c.height);
        scan(loaded.state, 1e30f);
        ASSERT_EQ(loaded.state.candidateCount, c.candidates) << c.width << " x " << c.height;
        for (int i = 0; i < loaded.state.candidateCount; ++i) {
            const Candidate& candidate = loaded.state.candidates[i];
            EXPECT_EQ(candidate.levelOrSize, 0);
            if (c.width == 19) {
                EXPECT_EQ(candidate.x, 9);
            }
            if (c.height == 19) {
                EXPECT_EQ(candidate.y, 9);
            }
        }
    }
}

// A 640 x 480 frame of noise has 622 x 462 windows on level 0 alone; with
// every window passing, the list is the first 50000 of them in scan order.
TEST_P(FirstStageKernelTest, ListStopsAtItsCapacity) {
    test::LoadedState loaded(640, 480);
    DetectorState& state = loaded.state;
    const std::vector<uint8_t> grey = test::noiseImage(640, 480, 640);
    test::buildLevels(state, grey.data(), 640, 480);
    scan(state, 1e6f);
    ASSERT_EQ(state.candidateCount, kCandidateCapacity);
    // Every other non-flat window of every level is counted as dropped.
    int64_t windows = 0;
    for (int k = 0; k < kLevelCount; ++k) {
        const PyramidLevel& level = state.levels[k];
        for (int y = 9; y <= level.height - 10; ++y)
            for (int x = 9; x <= level.width - 10; ++x) windows += state.invDevImages[k][int64_t(y) * level.width + x] > 0.0f;
    }
    EXPECT_EQ(state.droppedCandidates, windows - kCandidateCapacity);
    for (int i : {0, 621, 622, 49999}) {
        const Candidate& c = state.candidates[i];
        EXPECT_EQ(c.levelOrSize, 0) << "candidate " << i;
        EXPECT_EQ(c.x, 9 + i % 622) << "candidate " << i;
        EXPECT_EQ(c.y, 9 + i / 622) << "candidate " << i;
    }
    EXPECT_EQ(state.candidates[49999].x, 248);
    EXPECT_EQ(state.candidates[49999].y, 89);

    // A frame where nothing passes sets the count to 0 and leaves the records.
    Candidate first;
    std::memcpy(&first, &state.candidates[0], sizeof first);
    scan(state, -1e30f);
    EXPECT_EQ(state.candidateCount, 0);
    EXPECT_EQ(state.droppedCandidates, 0);
    EXPECT_EQ(std::memcmp(&first, &state.candidates[0], sizeof first), 0);
}

// Frames whose level 0 has 1 to 10 rows of centres, so the scan's steps of
// four rows end on every remainder and the slices of a shared scan are
// single rows or empty: every window of the noise passes, and the list is
// every window in scan order, on one thread and on four.
TEST_P(FirstStageKernelTest, LevelsOfAFewRowsListEveryWindowInOrder) {
    WorkerPool pool(4);
    for (int h = 19; h <= 28; ++h) {
        const int w = 41;
        test::LoadedState loaded(w, h);
        DetectorState& state = loaded.state;
        const std::vector<uint8_t> grey = test::noiseImage(w, h, 500 + h);
        test::buildLevels(state, grey.data(), w, h);
        const std::vector<Window> windows = referenceWindows(state);
        for (WorkerPool* workers : {static_cast<WorkerPool*>(nullptr), &pool}) {
            const std::string where = std::to_string(w) + " x " + std::to_string(h) + (workers ? ", 4 threads" : "");
            scan(state, 1e30f, workers);
            ASSERT_EQ(state.candidateCount, int32_t(windows.size())) << where;
            for (size_t i = 0; i < windows.size(); ++i) {
                const Candidate& c = state.candidates[i];
                ASSERT_EQ(c.levelOrSize, windows[i].level) << where << " candidate " << i;
                ASSERT_EQ(c.x, windows[i].x) << where << " candidate " << i;
                ASSERT_EQ(c.y, windows[i].y) << where << " candidate " << i;
                ASSERT_EQ(c.score, windows[i].score + 1e30f) << where << " candidate " << i;
            }
        }
    }
}

// The rows of a frame with several levels shared by 2 to 16 threads (8
// slices at most, so some threads find none): the same list, field for
// field, as one thread's, for thresholds that pass few windows, many, and
// more than the list holds.
TEST_P(FirstStageKernelTest, ThreadCountsGiveTheSameCandidates) {
    const int w = 160, h = 97;
    test::LoadedState loaded(w, h);
    DetectorState& state = loaded.state;
    std::vector<uint8_t> grey = test::noiseImage(w, h, 1234);
    for (int y = 30; y < 70; ++y)
        for (int x = 40; x < 90; ++x) grey[size_t(y * w + x)] = uint8_t(60 + (x + y) % 7);
    test::buildLevels(state, grey.data(), w, h);
    const struct {
        float fb;
        int32_t capacity;
    } cases[] = {{0.0f, 0}, {2.5f, 0}, {1e30f, 0}, {1e30f, 3000}, {1e30f, 1}};
    for (const auto& c : cases) {
        const std::string what = "fb " + std::to_string(c.fb) + " capacity " + std::to_string(c.capacity);
        scan(state, c.fb, nullptr, c.capacity);
        const std::vector<Candidate> single(state.candidates, state.candidates + state.candidateCount);
        const int32_t dropped = state.droppedCandidates;
        if (c.capacity > 0) {
            EXPECT_GT(dropped, 0) << what << ": the list must overflow";
        }
        for (int threads : {2, 3, 4, 5, 8, 9, 16}) {
            WorkerPool pool(threads);
            scan(state, c.fb, &pool, c.capacity);
            ASSERT_EQ(state.candidateCount, int32_t(single.size())) << what << ", " << threads << " threads";
            EXPECT_EQ(state.droppedCandidates, dropped) << what << ", " << threads << " threads";
            for (size_t i = 0; i < single.size(); ++i)
                ASSERT_TRUE(test::sameCandidate(state.candidates[i], single[i]))
                    << what << ", " << threads << " threads, candidate " << i;
        }
    }
}

// The statistics written band by band as the scan reaches each band are
// the whole frame's, at every centre of every level (the levels' heights
// leave bands of one to four rows at their ends), and the list is the one
// the scan gives on statistics written beforehand, for one thread and for
// slices that start and end inside levels.
TEST_P(FirstStageKernelTest, StatisticsWrittenBandByBandAreTheWholeFrames) {
    const int w = 160, h = 97;
    test::LoadedState loaded(w, h);
    DetectorState& state = loaded.state;
    std::vector<uint8_t> grey = test::noiseImage(w, h, 4321);
    for (int y = 20; y < 60; ++y)
        for (int x = 30; x < 100; ++x) grey[size_t(y * w + x)] = uint8_t(80 + (x * y) % 5);
    test::buildLevels(state, grey.data(), w, h);
    scan(state, 2.5f);
    const std::vector<Candidate> expected(state.candidates, state.candidates + state.candidateCount);
    std::vector<std::vector<float>> means, invDevs;
    for (int k = 0; k < kLevelCount; ++k) {
        const size_t size = size_t(state.levels[k].width) * size_t(state.levels[k].height);
        means.emplace_back(state.meanImages[k], state.meanImages[k] + size);
        invDevs.emplace_back(state.invDevImages[k], state.invDevImages[k] + size);
    }
    for (int threads : {1, 3, 8}) {
        WorkerPool pool(threads);
        for (int k = 0; k < kLevelCount; ++k) {
            std::fill(state.meanImages[k], state.meanImages[k] + means[k].size(), -7.0f);
            std::fill(state.invDevImages[k], state.invDevImages[k] + invDevs[k].size(), -7.0f);
        }
        computeStatisticsAndScan(state.levels, state.levelImages, state.meanImages, state.invDevImages,
                                 state.candidates, state.candidateCapacity, state.candidateCount,
                                 state.droppedCandidates, 2.5f, state.scratch, threads > 1 ? &pool : nullptr);
        const std::string what = std::to_string(threads) + " threads";
        for (int k = 0; k < kLevelCount; ++k) {
            const int lw = state.levels[k].width, lh = state.levels[k].height;
            for (int y = 9; y <= lh - 10; ++y)
                for (int x = 9; x <= lw - 10; ++x) {
                    const size_t at = size_t(y) * size_t(lw) + size_t(x);
                    ASSERT_EQ(test::floatBits(state.meanImages[k][at]), test::floatBits(means[k][at]))
                        << what << ", level " << k << " at " << x << ", " << y;
                    ASSERT_EQ(test::floatBits(state.invDevImages[k][at]), test::floatBits(invDevs[k][at]))
                        << what << ", level " << k << " at " << x << ", " << y;
                }
        }
        ASSERT_EQ(state.candidateCount, int32_t(expected.size())) << what;
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_TRUE(test::sameCandidate(state.candidates[i], expected[i])) << what << ", candidate " << i;
    }
}

// Every table copies each window of small images row after row, wherever
// the window lies: at every corner and edge, in images exactly a window
// wide or high, each image in a buffer of its exact size so that the
// sanitizers see a read past it, and a guard byte after the patch.
class PatchCopyTableTest : public test::KernelTableTest {};
FACESCAN_ALL_KERNEL_TABLES(PatchCopyTableTest);

TEST_P(PatchCopyTableTest, EveryWindowIsCopiedRowAfterRow) {
    const int sizes[][2] = {{19, 19}, {20, 19}, {19, 21}, {33, 25}, {64, 20}};
    uint32_t seed = 7;
    for (const auto& [w, h] : sizes) {
        std::vector<uint8_t> image(size_t(w) * size_t(h));
        for (uint8_t& p : image) p = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
        for (int y = 0; y + kWindow <= h; ++y)
            for (int x = 0; x + kWindow <= w; ++x) {
                std::vector<uint8_t> patch(kWindowPixels + 1, 0xEE);
                table().copyPatch(image.data() + size_t(y) * size_t(w) + size_t(x), w, patch.data());
                for (int r = 0; r < kWindow; ++r)
                    for (int c = 0; c < kWindow; ++c)
                        ASSERT_EQ(patch[size_t(r * kWindow + c)], image[size_t(y + r) * size_t(w) + size_t(x + c)])
                            << w << " x " << h << ", window at " << x << "," << y << ", row " << r << " column " << c;
                ASSERT_EQ(patch[kWindowPixels], 0xEE) << w << " x " << h << ", window at " << x << "," << y;
            }
    }
}

} // namespace
} // namespace facescan
