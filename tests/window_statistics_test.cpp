// Window means and inverse deviations: the single-precision arithmetic of
// one window, the running sums over a level, flat windows, and the entries
// that are never written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "detector/kernels.h"
#include "detector/window_statistics.h"
#include "detector/worker_pool.h"
#include "tests/kernel_tables.h"
#include "tests/test_support.h"

namespace facescan {
namespace {

struct WindowCase {
    const char* label;
    uint32_t sum;
    uint32_t squareSum;
    float mean;
    float invDev;
};

// Expected values are the decimals of the single-precision results, each the
// shortest that rounds to the single-precision result.
const WindowCase kWindowCases[] = {
    {"361 pixels of 100: flat", 36100, 3610000, 100.0f, -1.0f},
    {"180 x 255 and 181 x 0: 361 Q exceeds 32 bits", 45900, 11704500, 127.146812f, 0.0078431675f},
    {"d = 40000000 exactly: flat", 148, 110864, 0.40997228f, -1.0f},
    {"d = 40000005, the nearest d above the limit: not flat", 31, 110806, 0.085872576f, 0.057079107f},
    {"standard deviation 20", 36100, 3754400, 100.0f, 0.05f},
    {"all 255: flat", 92055, 23474025, 255.0f, -1.0f},
    {"all 0: flat", 0, 0, 0.0f, -1.0f},
};

TEST(WindowStatisticsTest, OneWindowFromItsSums) {
    for (const WindowCase& c : kWindowCases) {
        EXPECT_EQ(windowMean(c.sum), c.mean) << c.label;
        EXPECT_EQ(windowInverseDeviation(c.sum, c.squareSum), c.invDev) << c.label;
    }
}

// S times the constant 1/361, not the correctly rounded quotient.
TEST(WindowStatisticsTest, MeanUsesTheRoundedReciprocal) {
    EXPECT_EQ(windowMean(13), 0.036011077f);
    EXPECT_NE(windowMean(13), 13.0f / 361.0f);
}

// The level pass runs through the kernel table: once on each table, skipped
// where the processor lacks one.
class WindowStatisticsKernelTest : public test::KernelTableTest {};
FACESCAN_ALL_KERNEL_TABLES(WindowStatisticsKernelTest);

// The window table as rows of centres through the kernel table, each case
// at every lane position of a vector block and in the scalar tail: the
// vector path draws the flat line exactly where the scalar one does.
TEST_P(WindowStatisticsKernelTest, RowsOfCentresMatchTheWindowTable) {
    const int caseCount = int(std::size(kWindowCases));
    for (int count : {7, 8, 9, 16, 23, 40}) {
        std::vector<uint32_t> sums(count), squareSums(count);
        for (int shift = 0; shift < caseCount; ++shift) {
            for (int i = 0; i < count; ++i) {
                sums[i] = kWindowCases[(i + shift) % caseCount].sum;
                squareSums[i] = kWindowCases[(i + shift) % caseCount].squareSum;
            }
            std::vector<float> means(count), invDevs(count);
            kernels().windowOutputs(sums.data(), squareSums.data(), count, means.data(), invDevs.data());
            for (int i = 0; i < count; ++i) {
                const WindowCase& c = kWindowCases[(i + shift) % caseCount];
                ASSERT_EQ(means[i], c.mean) << c.label << ", entry " << i << " of " << count;
                ASSERT_EQ(invDevs[i], c.invDev) << c.label << ", entry " << i << " of " << count;
            }
        }
    }
}

// One image row through the table's row sums, the row exactly as long as
// its width (so a sanitizer build sees any read past it), for widths on and
// off the vector blocks and pixels random, all 255 (the largest sums) and
// in runs of 255 and 0: every sum and square sum is the direct sum of its
// 19 pixels, and no entry outside the centres is written.
TEST_P(WindowStatisticsKernelTest, RowSumsAreTheDirectSums) {
    uint32_t seed = 31;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 24;
    };
    enum Pixels { randomPixels, allBright, brightAndDark };
    for (int w : {19, 20, 26, 27, 28, 34, 35, 36, 51, 641}) {
        for (Pixels pixels : {randomPixels, allBright, brightAndDark}) {
            SCOPED_TRACE("width " + std::to_string(w) + ", pixels " + std::to_string(int(pixels)));
            std::vector<uint8_t> row(static_cast<size_t>(w));
            for (int i = 0; i < w; ++i)
                row[i] = pixels == randomPixels ? uint8_t(next()) : pixels == allBright || (i / 5) % 2 ? 255 : 0;
            constexpr uint32_t kUnwritten = 0xdeadbeef;
            std::vector<uint32_t> sums(size_t(w + kBandPadding), kUnwritten), squareSums(sums);
            kernels().windowRowSums(row.data(), w, sums.data(), squareSums.data());
            for (int x = 0; x < w + kBandPadding; ++x) {
                if (x < 9 || x > w - 10) {
                    ASSERT_EQ(sums[x], kUnwritten) << "at " << x;
                    ASSERT_EQ(squareSums[x], kUnwritten) << "at " << x;
                    continue;
                }
                uint32_t s = 0, q = 0;
                for (int i = x - 9; i <= x + 9; ++i) {
                    s += row[i];
                    q += uint32_t(row[i]) * row[i];
                }
                ASSERT_EQ(sums[x], s) << "at " << x;
                ASSERT_EQ(squareSums[x], q) << "at " << x;
            }
        }
    }
}

// One step down through the table's kernel for counts on and off the vector
// blocks, with sums at their bounds (a leaving row larger than the entering
// one, so the vector integers wrap before the sum is whole again): every
// window sum is the old one plus the entering row's less the leaving row's,
// and no entry past count is written.
TEST_P(WindowStatisticsKernelTest, StepDownAddsTheEnteringRowAndTakesOffTheLeavingOne) {
    uint32_t seed = 5;
    auto next = [&seed](uint32_t bound) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % (bound + 1);
    };
    for (int count : {1, 7, 8, 9, 16, 17, 31, 622}) {
        SCOPED_TRACE("count " + std::to_string(count));
        const size_t n = size_t(count) + 16;
        std::vector<uint32_t> entering(n), enteringSquares(n), leaving(n), leavingSquares(n), sums(n), squareSums(n);
        for (size_t x = 0; x < n; ++x) {
            // A window of 18 rows plus the leaving one, and the entering one
            // beside it: the sums of whole windows stay within their bounds.
            leaving[x] = x % 3 == 0 ? 4845 : next(4845);
            leavingSquares[x] = x % 3 == 0 ? 1235475 : next(1235475);
            entering[x] = x % 3 == 1 ? 0 : next(4845);
            enteringSquares[x] = x % 3 == 1 ? 0 : next(1235475);
            sums[x] = leaving[x] + next(18 * 4845);
            squareSums[x] = leavingSquares[x] + next(18 * 1235475);
        }
        std::vector<uint32_t> wantSums(sums), wantSquareSums(squareSums);
        for (int x = 0; x < count; ++x) {
            wantSums[x] = sums[x] - leaving[x] + entering[x];
            wantSquareSums[x] = squareSums[x] - leavingSquares[x] + enteringSquares[x];
        }
        kernels().windowSumsStep(entering.data(), enteringSquares.data(), leaving.data(), leavingSquares.data(), count,
                                 sums.data(), squareSums.data());
        for (size_t x = 0; x < n; ++x) {
            ASSERT_EQ(sums[x], wantSums[x]) << "at " << x;
            ASSERT_EQ(squareSums[x], wantSquareSums[x]) << "at " << x;
        }
    }
}

// Exactly sized output images filled with NaN, so that unwritten entries show.
struct LevelOutputs {
    explicit LevelOutputs(const PyramidLevel* table) {
        for (int k = 0; k < kLevelCount; ++k) {
            const size_t n = size_t(table[k].width) * size_t(table[k].height);
            means[k].assign(n, std::numeric_limits<float>::quiet_NaN());
            invDevs[k].assign(n, std::numeric_limits<float>::quiet_NaN());
            meanPointers[k] = means[k].data();
            invDevPointers[k] = invDevs[k].data();
        }
    }
    std::vector<float> means[kLevelCount];
    std::vector<float> invDevs[kLevelCount];
    float* meanPointers[kLevelCount];
    float* invDevPointers[kLevelCount];
};

// One level of the given size holding the image, the other levels empty.
struct SingleLevel {
    SingleLevel(int w, int h, const std::vector<uint8_t>& pixels) : loaded(w, h), image(pixels) {
        for (PyramidLevel& level : levels) level = PyramidLevel{0, 0};
        levels[0] = PyramidLevel{w, h};
        for (auto& pointer : images) pointer = image.data();
    }
    void run(LevelOutputs& out) {
        computeWindowStatistics(levels, images, out.meanPointers, out.invDevPointers, loaded.state.scratch);
    }
    test::LoadedState loaded;
    std::vector<uint8_t> image;
    PyramidLevel levels[kLevelCount];
    const uint8_t* images[kLevelCount];
};

TEST_P(WindowStatisticsKernelTest, HalfWhiteHalfBlackWindowThroughTheRunningSums) {
    std::vector<uint8_t> pixels(361, 0);
    for (int i = 0; i < 180; ++i) pixels[i * 2] = 255;
    SingleLevel level(19, 19, pixels);
    LevelOutputs out(level.levels);
    level.run(out);
    EXPECT_EQ(out.means[0][9 * 19 + 9], 127.146812f);
    EXPECT_EQ(out.invDevs[0][9 * 19 + 9], 0.0078431675f);
}

// p(x, y) = 10 x + y on a 20 x 20 level: the four centres have the sums
// worked out by hand, S = 35739 + 3610 dx + 361 dy and
// Q = 100 * 19 * sum x^2 + 20 * sum x * sum y + 19 * sum y^2 over each
// window's columns and rows, d = 394872630 for all four.
TEST_P(WindowStatisticsKernelTest, TwentyByTwentyFixture) {
    std::vector<uint8_t> pixels(400);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) pixels[y * 20 + x] = static_cast<uint8_t>(10 * x + y);
    SingleLevel level(20, 20, pixels);
    LevelOutputs out(level.levels);
    level.run(out);
    const struct {
        int x, y;
        uint32_t sum, squareSum;
    } centres[] = {{9, 9, 35739, 4631991}, {10, 9, 39349, 5382871}, {9, 10, 36100, 4703830}, {10, 10, 39710, 5461930}};
    for (const auto& c : centres) {
        ASSERT_EQ(int64_t(361) * c.squareSum - int64_t(c.sum) * c.sum, 394872630);
        EXPECT_EQ(out.means[0][c.y * 20 + c.x], static_cast<float>(c.sum) * (1.0f / 361.0f)) << c.x << "," << c.y;
        EXPECT_EQ(out.invDevs[0][c.y * 20 + c.x], std::sqrt(130321.0f / 394872630.0f)) << c.x << "," << c.y;
    }
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            if ((x == 9 || x == 10) && (y == 9 || y == 10)) continue;
            EXPECT_TRUE(std::isnan(out.means[0][y * 20 + x])) << "mean written at " << x << "," << y;
            EXPECT_TRUE(std::isnan(out.invDevs[0][y * 20 + x])) << "inverse deviation written at " << x << "," << y;
        }
}

struct CoverageCase {
    int width, height;
    int centres; // number of windows wholly inside
};

TEST_P(WindowStatisticsKernelTest, OnlyWholeWindowsAreWritten) {
    const CoverageCase cases[] = {{19, 19, 1}, {19, 30, 12}, {30, 19, 12}, {18, 40, 0}, {40, 18, 0},
                                  {18, 18, 0}, {1, 1, 0},    {21, 20, 6}};
    for (const CoverageCase& c : cases) {
        SingleLevel level(c.width, c.height, test::noiseImage(c.width, c.height, 5));
        LevelOutputs out(level.levels);
        level.run(out);
        int written = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const bool inside = x >= 9 && x <= c.width - 10 && y >= 9 && y <= c.height - 10;
                const bool wrote = !std::isnan(out.means[0][size_t(y) * c.width + x]);
                EXPECT_EQ(wrote, inside) << c.width << " x " << c.height << " at " << x << "," << y;
                written += wrote;
            }
        EXPECT_EQ(written, c.centres) << c.width << " x " << c.height;
    }
}

// Every window of every level of a frame against direct sums over its 361
// pixels, in exact integers and then the single-precision steps.
TEST_P(WindowStatisticsKernelTest, AllLevelsMatchDirectSums) {
    for (auto [w, h] : {std::pair{97, 83}, std::pair{160, 120}, std::pair{41, 200}}) {
        test::LoadedState loaded(w, h);
        DetectorState& state = loaded.state;
        // Noise with flat patches, so that both outcomes of the flatness test occur.
        std::vector<uint8_t> grey = test::noiseImage(w, h, uint32_t(w + h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if ((x / 23 + y / 29) % 3 == 0) grey[y * w + x] = static_cast<uint8_t>(100 + (grey[y * w + x] & 15));
        test::buildLevels(state, grey.data(), w, h);
        int flat = 0, textured = 0;
        for (int k = 0; k < kLevelCount; ++k) {
            const int lw = state.levels[k].width, lh = state.levels[k].height;
            const uint8_t* image = state.levelImages[k];
            for (int y = 9; y <= lh - 10; ++y)
                for (int x = 9; x <= lw - 10; ++x) {
                    int64_t s = 0, q = 0;
                    for (int r = -9; r <= 9; ++r)
                        for (int c = -9; c <= 9; ++c) {
                            const int p = image[(y + r) * lw + x + c];
                            s += p;
                            q += p * p;
                        }
                    const int64_t d = 361 * q - s * s;
                    const float mean = static_cast<float>(s) * (1.0f / 361.0f);
                    const float invDev = d > 40000000 ? std::sqrt(130321.0f / static_cast<float>(d)) : -1.0f;
                    ASSERT_EQ(state.meanImages[k][y * lw + x], mean) << w << " x " << h << " level " << k << " at " << x << "," << y;
                    ASSERT_EQ(state.invDevImages[k][y * lw + x], invDev) << w << " x " << h << " level " << k << " at " << x << "," << y;
                    (invDev < 0 ? flat : textured) += 1;
                }
        }
        EXPECT_GT(flat, 0) << w << " x " << h;
        EXPECT_GT(textured, 0) << w << " x " << h;
    }
}

// The rows shared by 2 to 16 threads in slices (some of a single row, some
// empty, on the smallest frame): the same bits at every centre of every
// level as one thread's, and nothing outside the centres written.
TEST_P(WindowStatisticsKernelTest, ThreadCountsGiveTheSameStatistics) {
    for (auto [w, h] : {std::pair{160, 97}, std::pair{45, 21}}) {
        test::LoadedState loaded(w, h);
        DetectorState& state = loaded.state;
        test::buildLevels(state, test::noiseImage(w, h, 77).data(), w, h);
        auto snapshot = [&] {
            std::vector<float> values;
            for (int k = 0; k < kLevelCount; ++k) {
                const int64_t pixels = int64_t(state.levels[k].width) * state.levels[k].height;
                values.insert(values.end(), state.meanImages[k], state.meanImages[k] + pixels);
                values.insert(values.end(), state.invDevImages[k], state.invDevImages[k] + pixels);
            }
            return values;
        };
        const std::vector<float> single = snapshot();
        for (int threads : {2, 3, 4, 8, 9, 16}) {
            WorkerPool pool(threads);
            computeWindowStatistics(state.levels, state.levelImages, state.meanImages, state.invDevImages,
                                    state.scratch, &pool);
            const std::vector<float> shared = snapshot();
            ASSERT_EQ(std::memcmp(shared.data(), single.data(), single.size() * sizeof(float)), 0)
                << w << " x " << h << ", " << threads << " threads";
        }
    }
}

} // namespace
} // namespace facescan
