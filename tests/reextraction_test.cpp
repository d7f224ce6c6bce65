// Re-extraction: one 19 x 19 nearest-neighbour sample per group from the
// half-resolution image that fits its size, clamped to that image, with the
// patch's own mean and inverse deviation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "detector/network_stage.h"
#include "detector/reextraction.h"
#include "tests/stage_support.h"
#include "tests/test_support.h"

namespace facescan {
namespace {

// Half-resolution images of a width x height frame, each exactly
// (width >> j) x (height >> j) bytes so that a sanitizer sees any read past
// one, filled by pixel(j, row, column).
struct HalfImages {
    int width, height;
    std::vector<std::vector<uint8_t>> images;
    const uint8_t* table[kHalfCount];

    template <typename Pixel>
    HalfImages(int frameWidth, int frameHeight, Pixel pixel) : width(frameWidth), height(frameHeight) {
        for (int j = 0; j < kHalfCount; ++j) {
            const int w = frameWidth >> j, h = frameHeight >> j;
            std::vector<uint8_t> image(size_t(std::max(w * h, 1)));
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) image[size_t(r * w + c)] = static_cast<uint8_t>(pixel(j, r, c));
            images.push_back(std::move(image));
        }
        for (int j = 0; j < kHalfCount; ++j) table[j] = images[size_t(j)].data();
    }
};

struct LevelCase {
    float size;
    int level;
};

// The smallest j with size <= 38 x 2^j, else 7: seen through images that
// each hold their own index.
TEST(ReextractionTest, HalfResolutionLevelFollowsTheSize) {
    const LevelCase cases[] = {
        {19.0f, 0},       {25.333334f, 0}, {33.77778f, 0},  {38.0f, 0},       {38.0001f, 1},   {45.037037f, 1},
        {60.049385f, 1},  {76.0f, 1},      {76.01f, 2},     {80.06584f, 2},   {106.754456f, 2}, {142.33928f, 2},
        {152.0f, 2},      {189.78569f, 3}, {253.04759f, 3}, {337.39682f, 4},  {449.86243f, 4},  {608.0f, 4},
        {1216.0f, 5},     {2432.0f, 6},    {4864.0f, 7},    {4865.0f, 7},     {100000.0f, 7},
    };
    const HalfImages half(640, 480, [](int j, int, int) { return 10 + j; });
    for (const LevelCase& c : cases) {
        uint8_t patch[kWindowPixels];
        samplePatch(320.0f, 240.0f, c.size, patch, half.table, 640, 480);
        for (int i = 0; i < kWindowPixels; ++i)
            ASSERT_EQ(int(patch[i]), 10 + c.level) << "size " << c.size << ", sample " << i;
    }
}

// A level-0 group of size 19 at an integer centre samples the window at
// that centre exactly.
TEST(ReextractionTest, SizeNineteenAtAPixelCopiesTheWindow) {
    const int w = 64, h = 48;
    const std::vector<uint8_t> grey = test::noiseImage(w, h, 5);
    const HalfImages half(w, h, [&](int j, int r, int c) { return j == 0 ? grey[size_t(r * w + c)] : 0; });
    const int centres[][2] = {{9, 9}, {20, 15}, {54, 38}, {31, 24}};
    for (const auto& centre : centres) {
        uint8_t patch[kWindowPixels];
        samplePatch(float(centre[0]), float(centre[1]), 19.0f, patch, half.table, w, h);
        for (int r = 0; r < kWindow; ++r)
            for (int c = 0; c < kWindow; ++c)
                ASSERT_EQ(patch[r * kWindow + c], grey[size_t((centre[1] - 9 + r) * w + centre[0] - 9 + c)])
                    << "centre " << centre[0] << "," << centre[1] << ", row " << r << ", column " << c;
    }
}

struct SampleCase {
    const char* name;
    int frameWidth, frameHeight;
    float x, y, size;
    bool reachesOut; // whether some sample lies outside the image before clamping
};

// Sample positions as written: step = size / (19 f), row = trunc(r step +
// (y / f + 0.5)), column = trunc((c step + x / f) + 0.5), in single
// precision, then clamped to the (W >> j) x (H >> j) image.  Images whose
// bytes are their column (or row) number show where each sample came from.
TEST(ReextractionTest, SamplePositionsAreRoundedAndClamped) {
    const SampleCase cases[] = {
        {"inside, step 1.5", 160, 120, 40.0f, 30.0f, 28.5f, false},
        {"inside, level 1, step 1.5", 160, 120, 80.0f, 60.0f, 57.0f, false},
        {"level 3 size 189.78569", 320, 240, 160.0f, 120.0f, 189.78569f, false},
        {"window larger than the frame", 160, 120, 80.0f, 60.0f, 189.78569f, true},
        {"level 1 size 45.037037, step 1.1851852", 160, 120, 71.3f, 50.6f, 45.037037f, false},
        {"last window of a 160 x 120 frame", 160, 120, 150.0f, 110.0f, 19.0f, false},
        {"past the right and bottom edges", 161, 47, 159.0f, 45.0f, 28.5f, true},
        {"before the left and top edges", 161, 47, 2.0f, 1.0f, 28.5f, true},
        {"odd frame, level 1, right and bottom", 161, 47, 158.0f, 45.0f, 57.0f, true},
        {"odd frame, level 2, right and bottom", 163, 47, 160.0f, 46.0f, 80.06584f, true},
        {"160 by 47, level 1, bottom rows", 160, 47, 80.0f, 37.0f, 45.037037f, true},
        {"centre off the frame", 40, 30, 500.0f, -300.0f, 19.0f, true},
    };
    for (const SampleCase& c : cases) {
        const HalfImages columns(c.frameWidth, c.frameHeight, [](int, int, int col) { return col; });
        const HalfImages rows(c.frameWidth, c.frameHeight, [](int, int row, int) { return row; });
        int j = 0;
        while (j < 7 && !(c.size <= 38.0f * float(1 << j))) ++j;
        const float f = float(1 << j);
        const float step = c.size / (19.0f * f);
        const float xj = c.x / f, yj = c.y / f;
        const int lastColumn = (c.frameWidth >> j) - 1, lastRow = (c.frameHeight >> j) - 1;
        bool reachesOut = false;
        uint8_t byColumn[kWindowPixels], byRow[kWindowPixels];
        samplePatch(c.x, c.y, c.size, byColumn, columns.table, c.frameWidth, c.frameHeight);
        samplePatch(c.x, c.y, c.size, byRow, rows.table, c.frameWidth, c.frameHeight);
        for (int r = -9; r <= 9; ++r) {
            for (int k = -9; k <= 9; ++k) {
                const int rawRow = static_cast<int>(float(r) * step + (yj + 0.5f));
                const int rawColumn = static_cast<int>((float(k) * step + xj) + 0.5f);
                reachesOut = reachesOut || rawRow < 0 || rawRow > lastRow || rawColumn < 0 || rawColumn > lastColumn;
                const int row = std::clamp(rawRow, 0, lastRow);
                const int column = std::clamp(rawColumn, 0, lastColumn);
                const int i = (r + 9) * kWindow + (k + 9);
                ASSERT_EQ(int(byColumn[i]), column) << c.name << ": column of sample " << r << "," << k;
                ASSERT_EQ(int(byRow[i]), row) << c.name << ": row of sample " << r << "," << k;
            }
        }
        EXPECT_EQ(reachesOut, c.reachesOut) << c.name;
    }
}

// Hand-worked positions of one exact case: size 57 on level 1 (step 1.5),
// x 40 (20 on level 1): columns trunc(1.5 c + 20.5) for c = -9 .. 9.
TEST(ReextractionTest, StepOneAndAHalfPicksEveryOtherPixelTwice) {
    const HalfImages columns(160, 120, [](int, int, int col) { return col; });
    uint8_t patch[kWindowPixels];
    samplePatch(40.0f, 60.0f, 57.0f, patch, columns.table, 160, 120);
    const int expected[kWindow] = {7, 8, 10, 11, 13, 14, 16, 17, 19, 20, 22, 23, 25, 26, 28, 29, 31, 32, 34};
    for (int k = 0; k < kWindow; ++k) EXPECT_EQ(int(patch[k]), expected[k]) << "column sample " << k;
}

struct FieldCase {
    const char* name;
    Detection group;
    int x, y, size;
};

// The centre and size rounded half up; the patch's mean and inverse
// deviation over 361; score 1; the count becomes the group count and the
// records beyond it are left alone.
TEST(ReextractionTest, CandidateFieldsFromTheGroup) {
    const FieldCase cases[] = {
        {"level 0", {40.0f, 30.0f, 19.0f, 2.0f, 3.0f, 5}, 40, 30, 19},
        {"halves round up", {10.5f, 20.5f, 25.333334f, 1.0f, 1.0f, 1}, 11, 21, 25},
        {"just below a half", {10.499999f, 20.499998f, 33.77778f, 1.0f, 1.0f, 1}, 10, 20, 34},
        {"level 11 size", {100.25f, 90.75f, 449.86243f, 1.0f, 1.0f, 1}, 100, 91, 450},
        {"level 5 size", {50.0f, 50.0f, 80.06584f, 1.0f, 1.0f, 1}, 50, 50, 80},
    };
    const std::vector<uint8_t> grey = test::noiseImage(160, 120, 9);
    const HalfImages half(160, 120, [&](int j, int r, int c) { return grey[size_t((r << j) * 160 + (c << j))]; });
    constexpr int n = sizeof cases / sizeof cases[0];
    std::vector<Detection> groups;
    for (const FieldCase& c : cases) groups.push_back(c.group);
    std::vector<Candidate> candidates(n + 1);
    candidates[n] = test::candidateWith(3, 3.0f, 3.0f, 3.0f);
    const Candidate sentinel = candidates[n];
    int32_t count = -1;
    reextractPatches(groups.data(), n, candidates.data(), count, half.table, 160, 120);
    EXPECT_EQ(count, n);
    for (int i = 0; i < n; ++i) {
        const Candidate& got = candidates[size_t(i)];
        EXPECT_EQ(got.x, cases[i].x) << cases[i].name;
        EXPECT_EQ(got.y, cases[i].y) << cases[i].name;
        EXPECT_EQ(got.levelOrSize, cases[i].size) << cases[i].name;
        EXPECT_EQ(got.score, 1.0f) << cases[i].name;
        uint8_t expected[kWindowPixels];
        samplePatch(groups[size_t(i)].x, groups[size_t(i)].y, groups[size_t(i)].size, expected, half.table, 160, 120);
        EXPECT_EQ(std::memcmp(got.patch, expected, kWindowPixels), 0) << cases[i].name;
        double sum = 0, squares = 0;
        for (uint8_t p : got.patch) {
            sum += p;
            squares += double(p) * p;
        }
        const float mean = float(sum / 361);
        EXPECT_EQ(got.mean, mean) << cases[i].name;
        EXPECT_EQ(got.invDev, float(1 / std::sqrt(squares / 361 - double(mean) * mean))) << cases[i].name;
    }
    EXPECT_TRUE(test::sameCandidate(candidates[n], sentinel)) << "the record beyond the groups";

    count = 7;
    reextractPatches(groups.data(), 0, candidates.data(), count, half.table, 160, 120);
    EXPECT_EQ(count, 0) << "no groups, no candidates";
}

struct StatisticsCase {
    const char* name;
    int (*pixel)(int r, int c);
    float mean;
    float invDev;
};

// Statistics of patches small enough to work out by hand.
TEST(ReextractionTest, PatchStatistics) {
    const float inf = std::numeric_limits<float>::infinity();
    const StatisticsCase cases[] = {
        // Sum 3629, mean 10.052631; square sum 36841, variance 0.997234.
        {"one bright pixel", [](int r, int c) { return r == 4 && c == 7 ? 29 : 10; }, 10.052631f, 1.001386f},
        // Nine rows of 2 and ten of 0: sum 342, mean 0.947368; square sum
        // 684, variance 0.997230.
        {"stripes", [](int r, int) { return r % 2 == 1 ? 2 : 0; }, 0.94736844f, 1.001388f},
        {"flat", [](int, int) { return 77; }, 77.0f, inf},
        {"black", [](int, int) { return 0; }, 0.0f, inf},
    };
    for (const StatisticsCase& c : cases) {
        const HalfImages half(64, 48, [&](int, int r, int col) {
            return r >= 11 && r < 30 && col >= 21 && col < 40 ? c.pixel(r - 11, col - 21) : 200;
        });
        const Detection group{30.0f, 20.0f, 19.0f, 1.0f, 1.0f, 1};
        Candidate candidate{};
        int32_t count = 0;
        reextractPatches(&group, 1, &candidate, count, half.table, 64, 48);
        EXPECT_FLOAT_EQ(candidate.mean, c.mean) << c.name;
        if (std::isinf(c.invDev)) {
            EXPECT_EQ(candidate.invDev, inf) << c.name;
        } else {
            EXPECT_NEAR(candidate.invDev, c.invDev, 1e-6) << c.name;
        }
    }
}

// A flat re-extracted patch has an infinite inverse deviation; the next
// stage scores it 0, even with a bias that would let it pass.
TEST(ReextractionTest, FlatPatchDiesAtTheNextStage) {
    const HalfImages half(64, 48, [](int, int, int) { return 130; });
    const Detection groups[2] = {{30.0f, 20.0f, 19.0f, 1.0f, 1.0f, 1}, {32.0f, 24.0f, 25.333334f, 1.0f, 1.0f, 1}};
    Candidate candidates[2];
    int32_t count = 0;
    reextractPatches(groups, 2, candidates, count, half.table, 64, 48);
    test::OwnedStage stage(1, 2.0f);
    evaluateStage(candidates, count, stage.view());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(candidates[i].invDev, std::numeric_limits<float>::infinity()) << "group " << i;
        EXPECT_EQ(candidates[i].score, 0.0f) << "group " << i;
    }
}

} // namespace
} // namespace facescan
