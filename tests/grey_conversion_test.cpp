// The bottom-up BGR frame to the reversed grey image.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "detector/grey_conversion.h"
#include "tests/kernel_tables.h"

namespace facescan {
namespace {

// Feeds convertToGrey small BGR frames whose grey bytes can be worked out by hand. Single pixels
// check the weights and the truncation, a pair and a 5 x 3 frame check that both axes are
// reversed, and sizes of zero or below must write nothing. Output buffers start with marker
// values, so a skipped pixel or a write past the end shows up.
struct ColourCase {
    uint8_t blue, green, red;
    uint8_t grey;
};

// (234 b + 1202 g + 612 r) >> 11, worked by hand.
TEST(GreyConversionTest, WeightsOfPureColours) {
    const ColourCase cases[] = {
        {255, 255, 255, 255}, // 2048 * 255 >> 11
        {0, 0, 0, 0},
        {255, 0, 0, 29},      // 59670 >> 11
        {0, 255, 0, 149},     // 306510 >> 11
        {0, 0, 255, 76},      // 156060 >> 11
        {128, 128, 128, 128}, // 262144 >> 11
        {1, 1, 1, 1},
        {254, 255, 255, 254}, // 522006 >> 11: truncated, not rounded
        {0, 1, 1, 0},         // 1814 >> 11
        {9, 0, 0, 1},         // 2106 >> 11
    };
    for (const ColourCase& c : cases) {
        const uint8_t frame[3] = {c.blue, c.green, c.red};
        // 77 is none of the expected greys, so a pixel that is never written fails its case.
        uint8_t grey = 77;
        convertToGrey(frame, 1, 1, &grey);
        EXPECT_EQ(grey, c.grey) << "bgr " << int(c.blue) << "," << int(c.green) << "," << int(c.red);
    }
}

TEST(GreyConversionTest, TwoPixelsSwapPlaces) {
    const uint8_t frame[6] = {255, 255, 255, 0, 0, 0}; // white, then black
    uint8_t grey[2] = {7, 7};
    convertToGrey(frame, 2, 1, grey);
    EXPECT_EQ(grey[0], 0);
    EXPECT_EQ(grey[1], 255);
}

// Grey row r, column c is frame memory row h - 1 - r, column w - 1 - c.
TEST(GreyConversionTest, RowsAndColumnsAreReversed) {
    const int w = 5, h = 3;
    std::vector<uint8_t> frame(3 * w * h);
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
            uint8_t* p = &frame[3 * (row * w + col)];
            // The weights add up to 2048, so a pixel with three equal channels keeps its value.
            // With col below 10 each value names one pixel: row 2, column 3 gives 23.
            p[0] = p[1] = p[2] = static_cast<uint8_t>(10 * row + col);
        }
    std::vector<uint8_t> grey(w * h + 1, 0xEE); // one guard byte
    convertToGrey(frame.data(), w, h, grey.data());
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            EXPECT_EQ(grey[r * w + c], 10 * (h - 1 - r) + (w - 1 - c)) << "grey row " << r << " column " << c;
    EXPECT_EQ(grey[w * h], 0xEE);
}

TEST(GreyConversionTest, NonPositiveSizeLeavesTheImage) {
    const uint8_t frame[3] = {255, 255, 255};
    // For -2 x -3 the product is a positive 6, so a check of w * h alone would let that size
    // through.
    const int sizes[][2] = {{0, 1}, {1, 0}, {0, 0}, {1, -1}, {-1, 1}, {-2, -3}};
    for (const auto& size : sizes) {
        uint8_t grey[2] = {42, 42};
        convertToGrey(frame, size[0], size[1], grey);
        EXPECT_EQ(grey[0], 42) << size[0] << " x " << size[1];
        EXPECT_EQ(grey[1], 42) << size[0] << " x " << size[1];
    }
}

// Random frames through each vector table give the scalar twin's bytes, and
// nothing is written outside the image: widths around a step of eight
// pixels, one to three rows (a step may span two), a frame of the live size
// and one whose end falls inside a step's load.
class GreyConversionTableTest : public test::KernelTableTest {};
FACESCAN_VECTOR_TABLES(GreyConversionTableTest);

TEST_P(GreyConversionTableTest, FramesGiveTheScalarBytes) {
    uint32_t seed = 31337;
    auto next = [&seed] { return uint8_t((seed = seed * 1664525u + 1013904223u) >> 24); };
    std::vector<std::pair<int, int>> sizes = {{640, 480}, {637, 3}, {11, 1}, {12, 1}};
    for (int w = 1; w <= 40; ++w)
        for (int h = 1; h <= 3; ++h) sizes.emplace_back(w, h);
    for (const auto& [w, h] : sizes) {
        const size_t n = size_t(w) * size_t(h);
        std::vector<uint8_t> frame(3 * n);
        for (uint8_t& b : frame) b = next();
        std::vector<uint8_t> expected(n + 2, 0xEE), grey(n + 2, 0xEE); // a guard byte each side
        convertToGreyScalar(frame.data(), w, h, expected.data() + 1);
        table().convertToGrey(frame.data(), w, h, grey.data() + 1);
        ASSERT_EQ(grey, expected) << w << " x " << h;
    }
}

} // namespace
} // namespace facescan
