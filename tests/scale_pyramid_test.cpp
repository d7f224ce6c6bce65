// The 0.75-scale pyramid: sampling positions from a single-precision step
// and a running row coordinate, clamped to the whole-block area of the
// half-resolution image, and levels without a source filled with 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "detector/half_pyramid.h"
#include "detector/scale_pyramid.h"
#include "detector/worker_pool.h"
#include "tests/kernel_tables.h"

namespace facescan {
namespace {

// Half-resolution image and single-precision step of levels 1 to 11; the
// same for every frame size.
const struct {
    int j;
    float s;
} kSchedule[kLevelCount] = {{0, 0.0f},        {0, 1.3333334f}, {0, 1.7777778f}, {1, 1.1851852f},
                            {1, 1.5802469f},  {2, 1.0534979f}, {2, 1.4046639f}, {2, 1.8728852f},
                            {3, 1.2485901f},  {3, 1.6647868f}, {4, 1.1098579f}, {4, 1.4798106f}};

// Exactly sized images for a frame: the level images of the level table
// and the (W >> k) x (H >> k) half-resolution images, so that the sanitizer
// build sees any access outside one.
struct Pyramids {
    Pyramids(int w, int h) : width(w), height(h) {
        fillLevelTable(levels, w, h);
        allocate();
    }
    Pyramids(const PyramidLevel* table, int w, int h) : width(w), height(h) {
        std::copy(table, table + kLevelCount, levels);
        allocate();
    }
    void allocate() {
        for (int k = 0; k < kLevelCount; ++k) {
            levelStorage[k].assign(size_t(levels[k].width) * size_t(levels[k].height), 0xA5);
            levelImages[k] = levelStorage[k].data();
        }
        for (int k = 0; k < kHalfCount; ++k) {
            halfStorage[k].assign(size_t(width >> k) * size_t(height >> k), 0);
            halfImages[k] = halfStorage[k].data();
        }
        sourceColumns.assign(std::max(levels[1].width, 1), 0);
    }
    void setFrame(const std::vector<uint8_t>& grey) {
        std::copy(grey.begin(), grey.end(), halfImages[0]);
        std::copy(grey.begin(), grey.end(), levelImages[0]);
        buildHalfPyramid(width, height, halfImages);
    }
    void build() { buildScalePyramid(levels, levelImages, halfImages, sourceColumns.data()); }
    uint8_t level(int k, int x, int y) const { return levelStorage[k][size_t(y) * levels[k].width + x]; }
    uint8_t half(int k, int x, int y) const { return halfStorage[k][size_t(y) * (width >> k) + x]; }

    int width, height;
    PyramidLevel levels[kLevelCount];
    std::vector<uint8_t> levelStorage[kLevelCount];
    std::vector<uint8_t> halfStorage[kHalfCount];
    uint8_t* levelImages[kLevelCount];
    uint8_t* halfImages[kHalfCount];
    std::vector<int32_t> sourceColumns;
};

std::vector<uint8_t> noise(int w, int h, uint32_t seed) {
    std::vector<uint8_t> image(size_t(w) * h);
    for (uint8_t& p : image) {
        seed = seed * 1664525u + 1013904223u;
        p = static_cast<uint8_t>(seed >> 24);
    }
    return image;
}

// Level k sampled step by step: column x from float(x) * s truncated, row y
// from the running single-precision sum of s, both clamped to the last
// whole column and row of half-resolution image j; 0 with no source.
std::vector<uint8_t> referenceLevel(const Pyramids& p, int k) {
    const int w = p.levels[k].width, h = p.levels[k].height;
    const int j = kSchedule[k].j;
    const float s = kSchedule[k].s;
    const int sw = p.width >> j, sh = p.height >> j;
    std::vector<uint8_t> out(size_t(w) * size_t(h), 0);
    if (sw == 0 || sh == 0) return out;
    float r = 0.0f;
    for (int y = 0; y < h; ++y) {
        const int row = std::min(static_cast<int>(r), sh - 1);
        for (int x = 0; x < w; ++x) {
            const int col = std::min(static_cast<int>(static_cast<float>(x) * s), sw - 1);
            out[size_t(y) * w + x] = p.half(j, col, row);
        }
        r = r + s;
    }
    return out;
}

// On a 20 x 20 frame every sampled position was worked out by hand.  The
// half-resolution images are filled once with their column index and once
// with their row index, so each output byte names where it came from.
TEST(ScalePyramidTest, TwentyByTwentyFixture) {
    Pyramids p(20, 20);
    const int expectedSizes[kLevelCount] = {20, 15, 11, 8, 6, 5, 4, 3, 2, 2, 1, 1};
    for (int k = 0; k < kLevelCount; ++k) {
        ASSERT_EQ(p.levels[k].width, expectedSizes[k]);
        ASSERT_EQ(p.levels[k].height, expectedSizes[k]);
    }
    // Source columns and rows of each level; output row 9 of level 1 is
    // source row 11 (running sum 11.999999) while its column 9 is 12.
    const struct {
        int level;
        std::vector<int> columns;
        std::vector<int> rows;
    } expected[] = {
        {1, {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18}, {0, 1, 2, 4, 5, 6, 8, 9, 10, 11, 13, 14, 15, 17, 18}},
        {2, {0, 1, 3, 5, 7, 8, 10, 12, 14, 16, 17}, {0, 1, 3, 5, 7, 8, 10, 12, 14, 16, 17}},
        {3, {0, 1, 2, 3, 4, 5, 7, 8}, {0, 1, 2, 3, 4, 5, 7, 8}},
        {4, {0, 1, 3, 4, 6, 7}, {0, 1, 3, 4, 6, 7}},
        {5, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
        {6, {0, 1, 2, 4}, {0, 1, 2, 4}},
        {7, {0, 1, 3}, {0, 1, 3}},
        {8, {0, 1}, {0, 1}},
        {9, {0, 1}, {0, 1}},
        {10, {0}, {0}},
        {11, {0}, {0}},
    };
    for (bool byColumn : {true, false}) {
        for (int k = 0; k < 5; ++k)
            for (int y = 0; y < (20 >> k); ++y)
                for (int x = 0; x < (20 >> k); ++x)
                    p.halfStorage[k][size_t(y) * (20 >> k) + x] = static_cast<uint8_t>(byColumn ? x : y);
        p.build();
        for (const auto& e : expected)
            for (size_t y = 0; y < e.rows.size(); ++y)
                for (size_t x = 0; x < e.columns.size(); ++x)
                    EXPECT_EQ(p.level(e.level, int(x), int(y)), byColumn ? e.columns[x] : e.rows[y])
                        << "level " << e.level << " output " << x << "," << y << (byColumn ? " column" : " row");
    }
}

TEST(ScalePyramidTest, StepTableMatchesTheRecurrence) {
    float s = 4.0f / 3.0f;
    int j = 0;
    for (int k = 1; k < kLevelCount; ++k) {
        EXPECT_EQ(kSchedule[k].s, s) << "level " << k;
        EXPECT_EQ(kSchedule[k].j, j) << "level " << k;
        s = s / 0.75f;
        if (s >= 2.0f) {
            s = s * 0.5f;
            ++j;
        }
    }
}

// Level 1 of a 160 x 120 frame samples level 0: output (9, 9) is source
// column 12, row 11.  Level 5 samples image 2 with step 1.0534979: output
// columns 0 to 18 are source columns 0 to 18 and column 19 is 20.
TEST(ScalePyramidTest, ExamplesOf160x120) {
    Pyramids p(160, 120);
    ASSERT_EQ(p.levels[1].width, 120);
    ASSERT_EQ(p.levels[5].width, 38);
    std::vector<uint8_t> grey(160 * 120);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x) grey[y * 160 + x] = static_cast<uint8_t>(x * 3 + y * 7);
    p.setFrame(grey);
    // Image 2 gets a column index of its own, so the sampled column shows.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) p.halfStorage[2][y * 40 + x] = static_cast<uint8_t>(x);
    p.build();
    EXPECT_EQ(p.level(1, 9, 9), grey[11 * 160 + 12]);
    for (int x = 0; x < 19; ++x) EXPECT_EQ(p.level(5, x, 0), x) << "column " << x;
    EXPECT_EQ(p.level(5, 19, 0), 20);
}

// An empty level in a hand-made table still advances the step, so the
// next level keeps its own image and step.
TEST(ScalePyramidTest, EmptyLevelStillAdvancesTheStep) {
    PyramidLevel table[kLevelCount];
    fillLevelTable(table, 160, 120);
    table[3] = PyramidLevel{68, 0};
    table[5] = PyramidLevel{0, 28};
    Pyramids p(table, 160, 120);
    p.setFrame(noise(160, 120, 7));
    p.build();
    for (int k : {4, 6, 7})
        EXPECT_EQ(p.levelStorage[k], referenceLevel(p, k)) << "level " << k;
    EXPECT_TRUE(p.levelStorage[3].empty());
}

struct ClampCase {
    int width, height;
    int level;
    int lastColumn, lastRow; // sampled source position of the level's last pixel
};

// Sizes whose last level column or row falls one past the whole-block area
// of the half-resolution image: the sample is clamped to the last whole one.
TEST(ScalePyramidTest, ClampsToTheLastWholeColumnAndRow) {
    const ClampCase cases[] = {
        {19, 19, 5, 3, 3}, // 5 x 5 from a 4 x 4 image: step x 4 = 4.2
        {19, 20, 5, 3, 4}, // image 2 is 4 x 5: only the column is clamped
        {31, 31, 6, 6, 6}, // 6 x 6 from 7 x 7: 5 x 1.4046639 = 7.02
        {15, 15, 8, 0, 0}, // 2 x 2 from a 1 x 1 image 3
        {7, 7, 5, 0, 0},   // 2 x 2 from a 1 x 1 image 2
    };
    for (const ClampCase& c : cases) {
        Pyramids p(c.width, c.height);
        p.setFrame(noise(c.width, c.height, 11));
        const int j = kSchedule[c.level].j;
        for (size_t i = 0; i < p.halfStorage[j].size(); ++i) p.halfStorage[j][i] = static_cast<uint8_t>(i + 1);
        p.build();
        const int w = p.levels[c.level].width, h = p.levels[c.level].height;
        EXPECT_EQ(p.level(c.level, w - 1, h - 1), p.half(j, c.lastColumn, c.lastRow))
            << c.width << " x " << c.height << " level " << c.level;
        EXPECT_EQ(p.levelStorage[c.level], referenceLevel(p, c.level)) << c.width << " x " << c.height;
    }
}

// A 3 x 3 frame: image 2 is empty, so levels 5 to 11 that have pixels are 0.
TEST(ScalePyramidTest, LevelWithoutSourceIsZero) {
    Pyramids p(3, 3);
    p.setFrame(std::vector<uint8_t>(9, 200));
    p.build();
    ASSERT_EQ(p.levels[5].width, 1);
    ASSERT_EQ(p.levels[5].height, 1);
    EXPECT_EQ(p.level(5, 0, 0), 0);
    EXPECT_EQ(p.level(6, 0, 0), 0);
    EXPECT_EQ(p.level(3, 0, 0), 200); // image 1 is 1 x 1
}

// Every size up to 40 x 40 and a set of large and odd ones against the
// reference sampling; the exactly sized buffers let the sanitizer build see
// any access outside an image.
TEST(ScalePyramidTest, AllSizesMatchTheReference) {
    std::vector<std::pair<int, int>> sizes;
    for (int h = 1; h <= 40; ++h)
        for (int w = 1; w <= 40; ++w) sizes.emplace_back(w, h);
    for (auto size : {std::pair{640, 480}, std::pair{639, 479}, std::pair{160, 120}, std::pair{320, 240},
                      std::pair{641, 481}, std::pair{333, 77}, std::pair{97, 451}, std::pair{1, 480},
                      std::pair{640, 1}})
        sizes.push_back(size);
    for (auto [w, h] : sizes) {
        Pyramids p(w, h);
        p.setFrame(noise(w, h, uint32_t(w * 7919 + h)));
        p.build();
        for (int k = 1; k < kLevelCount; ++k)
            ASSERT_EQ(p.levelStorage[k], referenceLevel(p, k)) << w << " x " << h << " level " << k;
    }
}

// The levels sampled in bands of rows on 2 to 12 threads, each level with
// its own row of source columns: the same bytes as one thread's, frames
// too small for some levels included.
TEST(ScalePyramidTest, ThreadCountsGiveTheSameLevels) {
    for (auto [w, h] : {std::pair{640, 480}, std::pair{641, 479}, std::pair{37, 23}, std::pair{19, 19},
                        std::pair{5, 4}, std::pair{1, 40}}) {
        Pyramids single(w, h);
        single.setFrame(noise(w, h, 8));
        single.build();
        for (int threads : {2, 4, 12}) {
            Pyramids shared(w, h);
            shared.setFrame(noise(w, h, 8));
            shared.sourceColumns.assign(size_t(kLevelCount - 1) * size_t(std::max(shared.levels[1].width, 1)), 0);
            WorkerPool pool(threads);
            buildScalePyramid(shared.levels, shared.levelImages, shared.halfImages, shared.sourceColumns.data(),
                              &pool);
            for (int k = 1; k < kLevelCount; ++k)
                EXPECT_EQ(shared.levelStorage[k], single.levelStorage[k])
                    << w << " x " << h << ", " << threads << " threads, level " << k;
        }
    }
}

// rowCount source rows of width bytes each, one after another, the last
// ending where an unreadable page begins (on Linux; elsewhere at the end of
// an exactly sized buffer), so that a read past it faults.
class RowsAtAPageEnd {
public:
    RowsAtAPageEnd(int width, int rowCount) : bytes_(size_t(width) * size_t(rowCount)) {
#if defined(__linux__)
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        mapped_ = (bytes_ + page - 1) / page * page + page;
        void* area = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) {
            area_ = nullptr;
            return;
        }
        area_ = static_cast<uint8_t*>(area);
        mprotect(area_ + mapped_ - page, page, PROT_NONE);
        data_ = area_ + mapped_ - page - bytes_;
#else
        storage_.resize(bytes_);
        data_ = storage_.data();
#endif
        for (size_t i = 0; i < bytes_; ++i) data_[i] = uint8_t(i * 37 + i / 7);
    }
    ~RowsAtAPageEnd() {
#if defined(__linux__)
        if (area_ != nullptr) munmap(area_, mapped_);
#endif
    }
    RowsAtAPageEnd(const RowsAtAPageEnd&) = delete;
    RowsAtAPageEnd& operator=(const RowsAtAPageEnd&) = delete;
    bool ok() const { return data_ != nullptr || bytes_ == 0; }
    const uint8_t* row(int r, int width) const { return data_ + size_t(r) * size_t(width); }

private:
    size_t bytes_;
    uint8_t* data_ = nullptr;
#if defined(__linux__)
    uint8_t* area_ = nullptr;
    size_t mapped_ = 0;
#else
    std::vector<uint8_t> storage_;
#endif
};

// The sampling kernel of every vector table against the scalar loop, on
// column maps as the levels and the re-extracted patches make them (steps
// from 1 to under 2, clamped at either end, the last column the row's last
// byte), on maps that spread too wide for the permutes or run backwards,
// and on counts about the 64 columns a permute takes; with sentinels
// between the output rows, which must stay as they are.
class SampleColumnsTest : public test::KernelTableTest {};
FACESCAN_VECTOR_TABLES(SampleColumnsTest);

TEST_P(SampleColumnsTest, SameBytesAsTheScalarLoopAndNothingReadPastTheRows) {
    const struct {
        int sourceWidth;
        int count;
        float step;
        float start;
    } kCases[] = {
        {320, 240, 4.0f / 3.0f, 0.0f}, {320, 320, 1.0f, 0.0f},  {160, 81, 1.999f, 0.0f},  {641, 360, 1.7777778f, 0.0f},
        {50, 19, 1.5f, -4.0f},         {30, 19, 1.9f, 5.0f},     {200, 64, 1.0f, 136.0f},  {200, 65, 1.0f, 135.0f},
        {140, 63, 1.0f, 77.0f},        {300, 129, 1.5f, 100.0f}, {400, 65, 3.0f, 0.0f},    {64, 1, 1.0f, 63.0f},
        {1, 5, 0.5f, 0.0f},            {19, 19, 1.0f, 0.0f},     {128, 64, 1.99f, 0.0f},   {700, 200, -1.5f, 650.0f},
        {32, 32, 1.0f, 0.0f},          {33, 17, 1.9f, 0.0f},     {48, 40, 1.2f, 0.0f},
    };
    constexpr int kRows = 3;
    constexpr int kGap = 7;
    for (const auto& c : kCases) {
        std::vector<int32_t> columns(size_t(c.count));
        for (int x = 0; x < c.count; ++x)
            columns[x] = std::clamp(int(std::floor(c.start + float(x) * c.step)), 0, c.sourceWidth - 1);
        RowsAtAPageEnd source(c.sourceWidth, kRows);
        ASSERT_TRUE(source.ok());
        const uint8_t* rows[kRows];
        for (int r = 0; r < kRows; ++r) rows[r] = source.row(r, c.sourceWidth);
        const int64_t stride = c.count + kGap;
        std::vector<uint8_t> expected(size_t(stride) * kRows, 0xEE), sampled(expected);
        sampleColumnsScalar(rows, kRows, c.sourceWidth, columns.data(), c.count, expected.data(), stride);
        table().sampleColumns(rows, kRows, c.sourceWidth, columns.data(), c.count, sampled.data(), stride);
        EXPECT_EQ(sampled, expected) << c.count << " columns of " << c.sourceWidth << ", step " << c.step
                                     << " from " << c.start;
    }
}

} // namespace
} // namespace facescan
