// Normalisation of the patches before the last stage: the 3 x 3 smoothing,
// the removal of the best-fitting brightness plane and the histogram
// equalisation, one by one and together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "detector/patch_normalisation.h"
#include "tests/stage_support.h"
#include "tests/test_support.h"

namespace facescan {
namespace {

using test::floatBits;

int at(int r, int c) { return r * kWindow + c; }

struct BasisCase {
    int r, c;
    float b0, b1, b2;
};

// Entries worked out by hand from the plane fit, rounded to 6 decimals.
TEST(PatchNormalisationTest, LightingBasisEntries) {
    const BasisCase cases[] = {
        {0, 0, -0.000831f, -0.000831f, 0.019391f}, {0, 9, 0.0f, -0.000831f, 0.01108f},
        {0, 18, 0.000831f, -0.000831f, 0.00277f},  {9, 9, 0.0f, 0.0f, 0.00277f},
        {18, 18, 0.000831f, 0.000831f, -0.01385f}, {9, 0, -0.000831f, 0.0f, 0.01108f},
        {10, 9, 0.0f, 0.000092f, 0.001847f},       // (Y - 10) = 1: 1/10830 = 0.0000923
    };
    for (const BasisCase& c : cases) {
        const int i = at(c.r, c.c);
        EXPECT_EQ(lightingBasis.b[0][i], c.b0) << "B0 at " << c.r << "," << c.c;
        EXPECT_EQ(lightingBasis.b[1][i], c.b1) << "B1 at " << c.r << "," << c.c;
        EXPECT_EQ(lightingBasis.b[2][i], c.b2) << "B2 at " << c.r << "," << c.c;
    }
}

struct Pixel {
    int r, c, value;
};

struct SmoothCase {
    const char* name;
    Pixel impulse;               // one pixel of a black patch
    std::vector<Pixel> expected; // every pixel not listed must be 0
};

// Impulses worked by hand: a centre tap 0.5811, side taps 0.2095, edge
// columns copied, edge rows 0.419 x their one inner neighbour.
TEST(PatchNormalisationTest, SmoothingOfSinglePixels) {
    const SmoothCase cases[] = {
        {"centre", {9, 9, 100},
         {{9, 9, 33}, {8, 9, 12}, {10, 9, 12}, {9, 8, 12}, {9, 10, 12},
          {8, 8, 4}, {8, 10, 4}, {10, 8, 4}, {10, 10, 4}}},
        {"top-left corner", {0, 0, 100}, {{0, 0, 58}, {0, 1, 12}, {1, 0, 20}, {1, 1, 4}}},
        {"bottom-right corner", {18, 18, 100}, {{18, 18, 58}, {18, 17, 12}, {17, 18, 20}, {17, 17, 4}}},
        {"top edge row", {0, 9, 100}, {{0, 9, 33}, {0, 8, 12}, {0, 10, 12}, {1, 9, 12}, {1, 8, 4}, {1, 10, 4}}},
        {"left edge column", {9, 0, 100}, {{9, 0, 58}, {8, 0, 20}, {10, 0, 20}, {9, 1, 12}, {8, 1, 4}, {10, 1, 4}}},
        {"bright centre", {9, 9, 255},
         // h = 148.1805 at the centre and 53.4225 beside it.
         {{9, 9, 86}, {8, 9, 31}, {10, 9, 31}, {9, 8, 31}, {9, 10, 31},
          {8, 8, 11}, {8, 10, 11}, {10, 8, 11}, {10, 10, 11}}},
    };
    for (const SmoothCase& c : cases) {
        uint8_t patch[kWindowPixels] = {};
        patch[at(c.impulse.r, c.impulse.c)] = static_cast<uint8_t>(c.impulse.value);
        smoothPatch(patch);
        uint8_t expected[kWindowPixels] = {};
        for (const Pixel& p : c.expected) expected[at(p.r, p.c)] = static_cast<uint8_t>(p.value);
        for (int i = 0; i < kWindowPixels; ++i)
            EXPECT_EQ(int(patch[i]), int(expected[i])) << c.name << ": row " << i / kWindow << ", column " << i % kWindow;
    }
}

// The taps sum to 1.0001, so truncation gives a uniform patch back.
TEST(PatchNormalisationTest, SmoothingKeepsAUniformPatch) {
    for (int v : {0, 1, 7, 99, 128, 200, 254, 255}) {
        uint8_t patch[kWindowPixels];
        std::memset(patch, v, sizeof patch);
        smoothPatch(patch);
        for (int i = 0; i < kWindowPixels; ++i) ASSERT_EQ(int(patch[i]), v) << "value " << v << ", pixel " << i;
    }
}

// The lighting basis as written: (X - 10) / 10830 and so on, each entry
// rounded to 6 decimals, kept in double.
double referenceBasis(int q, int r, int c) {
    const double X = c + 1, Y = r + 1;
    const double value = q == 0   ? (X - 10) / 10830
                         : q == 1 ? (Y - 10) / 10830
                                  : 1.0 / 361 - 10 * (X - 10) / 10830 - 10 * (Y - 10) / 10830;
    return std::round(value * 1e6) / 1e6;
}

// Residuals of the patch after its fitted plane, in double.
void referenceLighting(const uint8_t patch[kWindowPixels], double values[kWindowPixels]) {
    double coefficient[3] = {0, 0, 0};
    for (int q = 0; q < 3; ++q)
        for (int i = 0; i < kWindowPixels; ++i) coefficient[q] += patch[i] * referenceBasis(q, i / kWindow, i % kWindow);
    for (int r = 0; r < kWindow; ++r)
        for (int c = 0; c < kWindow; ++c)
            values[at(r, c)] = patch[at(r, c)] - coefficient[1] * (r + 1) - coefficient[2] - coefficient[0] * (c + 1);
}

struct LightingCase {
    const char* name;
    int (*pixel)(int r, int c);
    double planeResidual; // largest residual allowed for a patch that is a plane, or 0 for no bound
};

// A patch that is a plane loses it up to the basis's rounding; any other
// patch keeps its residuals, whatever the summation order.
TEST(PatchNormalisationTest, LightingCorrectionRemovesTheFittedPlane) {
    const LightingCase cases[] = {
        {"flat black", [](int, int) { return 0; }, 1e-9},
        {"flat grey", [](int, int) { return 128; }, 0.01},
        {"ramp across", [](int, int c) { return 10 + 13 * c; }, 0.02},
        {"ramp down", [](int r, int) { return 250 - 12 * r; }, 0.02},
        {"diagonal plane", [](int r, int c) { return 3 + 5 * c + 7 * r; }, 0.02},
        {"checkerboard on a ramp", [](int r, int c) { return 40 + 6 * c + ((r + c) % 2 ? 60 : 0); }, 0.0},
        {"bright square", [](int r, int c) { return r >= 5 && r < 12 && c >= 3 && c < 9 ? 230 : 20; }, 0.0},
    };
    for (const LightingCase& c : cases) {
        uint8_t patch[kWindowPixels];
        for (int i = 0; i < kWindowPixels; ++i) patch[i] = static_cast<uint8_t>(c.pixel(i / kWindow, i % kWindow));
        float values[kWindowPixels];
        correctLighting(patch, values);
        double expected[kWindowPixels];
        referenceLighting(patch, expected);
        double largest = 0;
        for (int i = 0; i < kWindowPixels; ++i) {
            EXPECT_NEAR(values[i], expected[i], 2e-3) << c.name << ", pixel " << i;
            largest = std::max(largest, std::fabs(double(values[i])));
        }
        if (c.planeResidual > 0) {
            EXPECT_LE(largest, c.planeResidual) << c.name << ": the plane is not removed";
        } else {
            EXPECT_GT(largest, 10.0) << c.name << ": the residuals are lost";
        }
    }
}

struct EqualiseCase {
    const char* name;
    std::vector<float> values;   // 361 values
    std::vector<uint8_t> bytes;  // the byte of each value
};

EqualiseCase repeated(const char* name, std::vector<std::pair<int, float>> runs, std::vector<std::pair<int, uint8_t>> out) {
    EqualiseCase c{name, {}, {}};
    for (auto [n, v] : runs) c.values.insert(c.values.end(), size_t(n), v);
    for (auto [n, b] : out) c.bytes.insert(c.bytes.end(), size_t(n), b);
    return c;
}

// The byte of a value is 0.70637119113573 times the count of values in its
// bin or a lower one, truncated.  Values are placed in a scattered order so
// that the mapping is checked position by position.
TEST(PatchNormalisationTest, EqualisationExamples) {
    std::vector<EqualiseCase> cases;
    cases.push_back(repeated("180 of -5 and 181 of 7", {{180, -5.0f}, {181, 7.0f}}, {{180, 127}, {181, 254}}));
    cases.push_back(repeated("one 0 and 360 ones", {{1, 0.0f}, {360, 1.0f}}, {{1, 0}, {360, 254}}));
    cases.push_back(repeated("all equal", {{361, 3.25f}}, {{361, 254}}));
    cases.push_back(repeated("all zero", {{361, 0.0f}}, {{361, 254}}));
    cases.push_back(repeated("all equal and large", {{361, -1e9f}}, {{361, 254}}));
    cases.push_back(repeated("360 low and one high", {{360, -2.0f}, {1, 2.0f}}, {{360, 254}, {1, 254}}));
    {
        // 0, 1, ..., 360: bins of width 3.6 (single precision).  Values 0..3
        // are bin 0 (count 4, byte 2); 4..7 bin 1 (count 8, byte 5); 356.4
        // upward is bin 99.
        EqualiseCase ramp{"0 to 360", {}, {}};
        for (int i = 0; i < kWindowPixels; ++i) ramp.values.push_back(float(i));
        const float width = 360.0f / 100.0f;
        auto bin = [width](int i) { return std::min(static_cast<int>(float(i) / width), 99); };
        for (int i = 0; i < kWindowPixels; ++i) {
            int cumulative = 0;
            for (int j = 0; j < kWindowPixels; ++j) cumulative += bin(j) <= bin(i);
            ramp.bytes.push_back(static_cast<uint8_t>(0.70637119113573 * cumulative));
        }
        ASSERT_EQ(ramp.bytes[0], 2);
        ASSERT_EQ(ramp.bytes[3], 2);
        ASSERT_EQ(ramp.bytes[4], 5);
        ASSERT_EQ(ramp.bytes[360], 254);
        ASSERT_EQ(ramp.bytes[357], 254);
        cases.push_back(ramp);
    }
    for (const EqualiseCase& c : cases) {
        ASSERT_EQ(c.values.size(), size_t(kWindowPixels)) << c.name;
        ASSERT_EQ(c.bytes.size(), size_t(kWindowPixels)) << c.name;
        // Position 7 k mod 361 visits every position once (361 = 19 x 19).
        float values[kWindowPixels];
        for (int k = 0; k < kWindowPixels; ++k) values[(7 * k) % kWindowPixels] = c.values[size_t(k)];
        uint8_t patch[kWindowPixels];
        equaliseHistogram(values, patch);
        for (int k = 0; k < kWindowPixels; ++k)
            EXPECT_EQ(int(patch[(7 * k) % kWindowPixels]), int(c.bytes[size_t(k)])) << c.name << ", value " << k;
    }
}

// Whatever the values: never 255, and a larger value never gets a smaller
// byte.
TEST(PatchNormalisationTest, EqualisationIsMonotoneAndBelow255) {
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        const std::vector<uint8_t> noise = test::noiseImage(kWindow, kWindow, seed);
        float values[kWindowPixels];
        for (int i = 0; i < kWindowPixels; ++i) values[i] = (float(noise[i]) - 128.0f) * 0.37f * float(seed);
        uint8_t patch[kWindowPixels];
        equaliseHistogram(values, patch);
        for (int i = 0; i < kWindowPixels; ++i) {
            ASSERT_LE(patch[i], 254) << "seed " << seed << ", value " << i;
            for (int j = 0; j < kWindowPixels; ++j)
                if (values[i] < values[j]) {
                    ASSERT_LE(patch[i], patch[j]) << "seed " << seed << ", values " << i << ", " << j;
                }
        }
    }
}

// The three steps as the arithmetic is written, the smoothing in the
// precisions it names, the plane fit and the bins in double.  Sets margin to
// how close any bin position comes to a bin boundary, so that a caller can
// tell a fixture on which single and double precision could disagree.
void referenceNormalise(const uint8_t in[kWindowPixels], uint8_t out[kWindowPixels], double& margin) {
    margin = 1.0;
    auto truncated = [&margin](double value) {
        const double fraction = value - std::floor(value);
        margin = std::min({margin, fraction, 1.0 - fraction});
        return static_cast<int>(value);
    };
    float h[kWindow][kWindow];
    for (int r = 0; r < kWindow; ++r)
        for (int c = 0; c < kWindow; ++c)
            h[r][c] = c == 0 || c == kWindow - 1
                          ? float(in[at(r, c)])
                          : float(0.2095 * (in[at(r, c - 1)] + in[at(r, c + 1)]) + 0.5811 * in[at(r, c)]);
    uint8_t smooth[kWindowPixels];
    for (int c = 0; c < kWindow; ++c) {
        smooth[at(0, c)] = static_cast<uint8_t>(0.419 * h[1][c] + 0.5811 * h[0][c]);
        smooth[at(18, c)] = static_cast<uint8_t>(0.419 * h[17][c] + 0.5811 * h[18][c]);
        for (int r = 1; r < kWindow - 1; ++r)
            smooth[at(r, c)] = static_cast<uint8_t>(0.2095 * double(h[r - 1][c] + h[r + 1][c]) + 0.5811 * h[r][c]);
    }
    double values[kWindowPixels];
    referenceLighting(smooth, values);
    const double lo = *std::min_element(values, values + kWindowPixels);
    const double hi = *std::max_element(values, values + kWindowPixels);
    const double width = (hi - lo) / 100;
    int bins[kWindowPixels];
    int histogram[100] = {};
    for (int i = 0; i < kWindowPixels; ++i) {
        const double position = (values[i] - lo) / width;
        if (values[i] != lo && values[i] != hi) truncated(position);
        bins[i] = std::clamp(static_cast<int>(position), 0, 99);
        ++histogram[bins[i]];
    }
    for (int i = 0; i < kWindowPixels; ++i) {
        int cumulative = 0;
        for (int b = 0; b <= bins[i]; ++b) cumulative += histogram[b];
        out[i] = static_cast<uint8_t>(0.70637119113573 * cumulative);
    }
}

struct PatchCase {
    const char* name;
    int (*pixel)(int r, int c, uint32_t seed);
    uint32_t seed;
};

// Patches with structure and seeded noise, checked byte for byte against the
// steps worked out independently.  Each fixture keeps every bin position at
// least 0.002 from a bin boundary, far more than the single-precision
// rounding of the plane fit can move it, whatever its summation order.
TEST(PatchNormalisationTest, NormalisedPatchesMatchTheStepsAsWritten) {
    const PatchCase cases[] = {
        {"curved gradient on a ramp", [](int r, int c, uint32_t) { return c * c / 4 + r; }, 0},
        {"bright block on a diagonal gradient",
         [](int r, int c, uint32_t) { return 20 + c + 5 * r + (r > 4 && r < 11 && c > 6 && c < 14 ? 90 : 0); }, 0},
        {"vertical bar", [](int, int c, uint32_t) { return c >= 8 && c <= 10 ? 200 : 30; }, 0},
        {"noise", [](int r, int c, uint32_t seed) { return int(test::noiseImage(19, 19, seed)[size_t(at(r, c))]); }, 10},
        {"noise", [](int r, int c, uint32_t seed) { return int(test::noiseImage(19, 19, seed)[size_t(at(r, c))]); }, 19},
        {"noise", [](int r, int c, uint32_t seed) { return int(test::noiseImage(19, 19, seed)[size_t(at(r, c))]); }, 29},
    };
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", seed " << c.seed);
        Candidate candidate{};
        for (int i = 0; i < kWindowPixels; ++i)
            candidate.patch[i] = static_cast<uint8_t>(c.pixel(i / kWindow, i % kWindow, c.seed));
        candidate.score = 1.0f;
        candidate.mean = 12.5f;
        candidate.invDev = 0.25f;
        uint8_t expected[kWindowPixels];
        double margin;
        referenceNormalise(candidate.patch, expected, margin);
        ASSERT_GT(margin, 2e-3) << "the fixture has a value too close to a rounding boundary";
        normalisePatches(&candidate, 1);
        for (int i = 0; i < kWindowPixels; ++i)
            EXPECT_EQ(int(candidate.patch[i]), int(expected[i])) << "row " << i / kWindow << ", column " << i % kWindow;
        EXPECT_EQ(candidate.invDev, kNormalisedInvDev);
        EXPECT_EQ(candidate.mean, 12.5f) << "the mean is left as it was";
        EXPECT_EQ(candidate.score, 1.0f);
    }
}

// A black patch has only zero residuals: all 361 bytes become 254.  A
// uniform grey patch's residuals are rounding noise, so only the range of
// its bytes is fixed.
TEST(PatchNormalisationTest, UniformPatches) {
    Candidate black = test::candidateWith(0, 0.0f, 1.0f, 0.5f);
    normalisePatches(&black, 1);
    for (int i = 0; i < kWindowPixels; ++i) ASSERT_EQ(int(black.patch[i]), 254) << "pixel " << i;
    EXPECT_EQ(black.invDev, kNormalisedInvDev);
    for (int v : {1, 128, 255}) {
        Candidate grey = test::candidateWith(uint8_t(v), float(v), std::numeric_limits<float>::infinity(), 0.5f);
        normalisePatches(&grey, 1);
        EXPECT_EQ(grey.invDev, kNormalisedInvDev) << "value " << v << ": the flat patch's infinite deviation is replaced";
        for (int i = 0; i < kWindowPixels; ++i) ASSERT_LE(grey.patch[i], 254) << "value " << v << ", pixel " << i;
    }
}

// Live candidates are normalised through the three steps in order; dead ones
// and those beyond the count are left exactly as they were.
TEST(PatchNormalisationTest, OnlyLiveCandidatesAreNormalised) {
    const float scores[] = {1.0f, 0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 1e-20f, 2.0f};
    constexpr int n = sizeof scores / sizeof scores[0];
    std::vector<Candidate> candidates(n + 1);
    for (int i = 0; i <= n; ++i) {
        Candidate& c = candidates[size_t(i)];
        const std::vector<uint8_t> noise = test::noiseImage(kWindow, kWindow, 90 + uint32_t(i));
        std::memcpy(c.patch, noise.data(), kWindowPixels);
        c.x = i;
        c.mean = 100.0f + i;
        c.invDev = 0.02f;
        c.score = i < n ? scores[i] : 1.0f;
    }
    const std::vector<Candidate> before = candidates;
    normalisePatches(candidates.data(), n);
    for (int i = 0; i <= n; ++i) {
        const Candidate& c = candidates[size_t(i)];
        const Candidate& old = before[size_t(i)];
        if (i < n && scores[i] > 0.0f) {
            uint8_t expected[kWindowPixels];
            std::memcpy(expected, old.patch, kWindowPixels);
            float values[kWindowPixels];
            smoothPatch(expected);
            correctLighting(expected, values);
            equaliseHistogram(values, expected);
            EXPECT_EQ(std::memcmp(c.patch, expected, kWindowPixels), 0) << "candidate " << i;
            EXPECT_EQ(c.invDev, 0.0135847125f) << "candidate " << i;
            EXPECT_EQ(c.mean, old.mean) << "candidate " << i;
            EXPECT_EQ(floatBits(c.score), floatBits(old.score)) << "candidate " << i;
        } else {
            EXPECT_TRUE(test::sameCandidate(c, old)) << "candidate " << i << " is dead or beyond the count";
        }
    }
}


} // namespace
} // namespace facescan
