// The half-resolution pyramid: whole 2 x 2 blocks only, each image exactly
// (W >> k) x (H >> k), nothing read or written outside.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "detector/half_pyramid.h"
#include "detector/worker_pool.h"

namespace facescan {
namespace {

// Eight images of exactly (W >> k) x (H >> k) bytes with `guard` bytes on
// each side.  Without guards the sanitizer build sees any access past an
// image; with them the release build sees any write past one.
struct HalfImages {
    HalfImages(int w, int h, int guard) : width(w), height(h), guard(guard) {
        for (int k = 0; k < kHalfCount; ++k) {
            const size_t size = size_t(w >> k) * size_t(h >> k);
            storage[k].assign(size + 2 * guard, 0xA5);
            pointers[k] = storage[k].data() + guard;
        }
    }
    uint8_t at(int k, int x, int y) const { return storage[k][guard + size_t(y) * (width >> k) + x]; }
    bool guardsIntact(int k) const {
        const auto& s = storage[k];
        for (int i = 0; i < guard; ++i)
            if (s[i] != 0xA5 || s[s.size() - 1 - i] != 0xA5) return false;
        return true;
    }
    int width, height, guard;
    std::vector<uint8_t> storage[kHalfCount];
    uint8_t* pointers[kHalfCount];
};

TEST(HalfPyramidTest, FlooredMeanOfEachBlock) {
    HalfImages images(320, 240, 0);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) images.pointers[0][y * 320 + x] = 255;
    // The block of image 1 at column 7, row 5.
    images.pointers[0][10 * 320 + 14] = 254;
    buildHalfPyramid(320, 240, images.pointers);
    EXPECT_EQ(images.at(1, 7, 5), 254); // 1019 / 4 rounded down
    EXPECT_EQ(images.at(1, 6, 5), 255);
    EXPECT_EQ(images.at(2, 3, 2), 254); // (254 + 3 x 255) / 4 = 254.75
    EXPECT_EQ(images.at(3, 1, 1), 254); // and again
    EXPECT_EQ(images.at(3, 0, 1), 255);
}

// A 5 x 3 frame: image 1 is 2 x 1 from the top-left 4 x 2 pixels; image 2
// would have no rows, so nothing more is written.
TEST(HalfPyramidTest, OddSizesUseWholeBlocksOnly) {
    const uint8_t frame[15] = {10, 20, 30, 40, 50, 11, 21, 31, 41, 51, 99, 99, 99, 99, 99};
    for (int guard : {0, 8}) {
        HalfImages images(5, 3, guard);
        std::copy(frame, frame + 15, images.pointers[0]);
        buildHalfPyramid(5, 3, images.pointers);
        EXPECT_EQ(images.at(1, 0, 0), 15); // (10 + 20 + 11 + 21) / 4 = 15.5
        EXPECT_EQ(images.at(1, 1, 0), 35); // (30 + 40 + 31 + 41) / 4 = 35.5
        for (int k = 0; k < kHalfCount; ++k) EXPECT_TRUE(images.guardsIntact(k)) << "image " << k;
    }
}

// p(x, y) = 10 x + y on a 20 x 20 frame: each block mean is a formula worked
// out by hand: image 1 is 20 x + 2 y + 5 (from 80 x + 8 y + 22 over 4), image
// 2 is 40 x + 4 y + 16, image 3 is 80 x + 8 y + 38, and image 4 is
// (38 + 118 + 46 + 126) / 4 = 82.
TEST(HalfPyramidTest, TwentyByTwentyFixture) {
    HalfImages images(20, 20, 4);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) images.pointers[0][y * 20 + x] = static_cast<uint8_t>(10 * x + y);
    buildHalfPyramid(20, 20, images.pointers);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) EXPECT_EQ(images.at(1, x, y), 20 * x + 2 * y + 5) << x << "," << y;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(images.at(2, x, y), 40 * x + 4 * y + 16) << x << "," << y;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) EXPECT_EQ(images.at(3, x, y), 80 * x + 8 * y + 38) << x << "," << y;
    EXPECT_EQ(images.at(4, 0, 0), 82);
    for (int k = 0; k < kHalfCount; ++k) EXPECT_TRUE(images.guardsIntact(k)) << "image " << k;
}

// Every size from 1 x 1 to 40 x 40 and some large odd ones, against block
// means taken from the previous reference image, on one thread and with
// image 1 made in bands on three.
TEST(HalfPyramidTest, AllSizesMatchTheBlockMeansAndStayInside) {
    WorkerPool pool(3);
    std::vector<std::pair<int, int>> sizes;
    for (int h = 1; h <= 40; ++h)
        for (int w = 1; w <= 40; ++w) sizes.emplace_back(w, h);
    for (auto size : {std::pair{640, 480}, std::pair{639, 479}, std::pair{641, 481}, std::pair{160, 120}, std::pair{320, 240},
                      std::pair{321, 97}, std::pair{255, 511}})
        sizes.push_back(size);
    for (auto [w, h] : sizes) {
        for (int guard : {0, 4}) {
            for (WorkerPool* workers : {static_cast<WorkerPool*>(nullptr), &pool}) {
                HalfImages images(w, h, guard);
                uint32_t seed = uint32_t(w * 1000 + h);
                for (int i = 0; i < w * h; ++i) {
                    seed = seed * 1664525u + 1013904223u;
                    images.pointers[0][i] = static_cast<uint8_t>(seed >> 24);
                }
                std::vector<uint8_t> reference(images.pointers[0], images.pointers[0] + w * h);
                buildHalfPyramid(w, h, images.pointers, workers);
                for (int k = 1; k < kHalfCount; ++k) {
                    const int sw = w >> (k - 1), ow = w >> k, oh = h >> k;
                    std::vector<uint8_t> next(size_t(ow) * oh);
                    for (int y = 0; y < oh; ++y)
                        for (int x = 0; x < ow; ++x) {
                            const int sum = reference[2 * y * sw + 2 * x] + reference[2 * y * sw + 2 * x + 1] +
                                            reference[(2 * y + 1) * sw + 2 * x] + reference[(2 * y + 1) * sw + 2 * x + 1];
                            next[y * ow + x] = static_cast<uint8_t>(sum / 4);
                        }
                    for (int y = 0; y < oh; ++y)
                        for (int x = 0; x < ow; ++x)
                            ASSERT_EQ(images.at(k, x, y), next[y * ow + x])
                                << w << " x " << h << " image " << k << " at " << x << "," << y;
                    ASSERT_TRUE(images.guardsIntact(k)) << w << " x " << h << " image " << k;
                    reference.swap(next);
                }
            }
        }
    }
}

} // namespace
} // namespace facescan
