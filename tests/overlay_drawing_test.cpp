// Boxes and thumbnails drawn into the bottom-up BGR frame through the same
// reversal as the grey conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "detector/overlay_drawing.h"

namespace facescan {
namespace {

constexpr int kGuard = 16;

// A frame with guard bytes on both sides, filled with a pattern.
struct Frame {
    Frame(int w, int h) : width(w), height(h), bytes(3 * w * h + 2 * kGuard) {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    uint8_t* data() { return bytes.data() + kGuard; }
    // The bytes of grey pixel (column, row): frame pixel n - 1 - p.
    uint8_t* grey(int column, int row) {
        return data() + 3 * (width * height - 1 - (row * width + column));
    }
    void paint(int column, int row, uint8_t b, uint8_t g, uint8_t r) {
        uint8_t* p = grey(column, row);
        p[0] = b;
        p[1] = g;
        p[2] = r;
    }
    int width, height;
    std::vector<uint8_t> bytes;
};

struct BoxCase {
    int width, height, cx, cy, r;
};

TEST(OverlayDrawingTest, BoxOutlineLandsOnTheReversedPositions) {
    const BoxCase cases[] = {
        {9, 7, 4, 3, 0}, {9, 7, 4, 3, 2}, {9, 7, 4, 3, 3}, {7, 7, 3, 3, 3}, // the last touches every border
        {10, 6, 2, 3, 1}, {1, 1, 0, 0, 0},
    };
    for (const BoxCase& c : cases) {
        Frame drawn(c.width, c.height);
        Frame expected(c.width, c.height);
        for (int row = c.cy - c.r; row <= c.cy + c.r; ++row)
            for (int col = c.cx - c.r; col <= c.cx + c.r; ++col) {
                const bool edge = row == c.cy - c.r || row == c.cy + c.r || col == c.cx - c.r || col == c.cx + c.r;
                if (edge) expected.paint(col, row, 0, 0, 255);
            }
        drawBox(drawn.data(), c.width, c.height, c.cx, c.cy, c.r);
        EXPECT_EQ(drawn.bytes, expected.bytes)
            << c.width << " x " << c.height << " box at " << c.cx << "," << c.cy << " r " << c.r;
    }
}

TEST(OverlayDrawingTest, SinglePixelBoxSitsMirroredOnScreen) {
    const int w = 8, h = 5, cx = 1, cy = 3;
    Frame frame(w, h);
    const std::vector<uint8_t> before = frame.bytes;
    drawBox(frame.data(), w, h, cx, cy, 0);
    // Memory row h - 1 - cy is screen row cy of a bottom-up picture.
    const int changed = 3 * ((h - 1 - cy) * w + (w - 1 - cx));
    for (size_t i = 0; i < frame.bytes.size(); ++i) {
        const int offset = static_cast<int>(i) - kGuard;
        if (offset >= changed && offset < changed + 3) continue;
        ASSERT_EQ(frame.bytes[i], before[i]) << "byte " << offset;
    }
    EXPECT_EQ(frame.data()[changed], 0);
    EXPECT_EQ(frame.data()[changed + 1], 0);
    EXPECT_EQ(frame.data()[changed + 2], 255);
}

TEST(OverlayDrawingTest, NegativeHalfSideDrawsNothing) {
    Frame frame(9, 7);
    const std::vector<uint8_t> before = frame.bytes;
    drawBox(frame.data(), 9, 7, 4, 3, -1);
    EXPECT_EQ(frame.bytes, before);
}

struct ThumbnailCase {
    int detections;
    int width;
    int height;
    int drawn;
};

// Detection i points at candidate (count - 1 - i), so the indirection shows.
TEST(OverlayDrawingTest, ThumbnailsCopyTheFirstPatchesFromTheRight) {
    const ThumbnailCase cases[] = {
        {3, 160, 20, 3}, {12, 160, 19, 8}, {0, 160, 20, 0}, {17, 320, 24, 16},
        {2, 40, 19, 2},  {1, 39, 19, 1},   {1, 19, 19, 0},  {4, 160, 18, 0},
    };
    for (const ThumbnailCase& c : cases) {
        std::vector<Candidate> candidates(std::max(c.detections, 1));
        std::vector<Detection> detections(std::max(c.detections, 1));
        for (int i = 0; i < c.detections; ++i) {
            detections[i].candidateIndex = c.detections - 1 - i;
            for (int p = 0; p < kWindowPixels; ++p)
                candidates[i].patch[p] = static_cast<uint8_t>(i * 37 + p * 5 + 1);
        }
        Frame drawn(c.width, c.height);
        Frame expected(c.width, c.height);
        for (int i = 0; i < c.drawn; ++i) {
            const uint8_t* patch = candidates[c.detections - 1 - i].patch;
            for (int j = 0; j < kWindow; ++j)
                for (int k = 0; k < kWindow; ++k) {
                    const uint8_t v = patch[j * kWindow + k];
                    expected.paint(c.width - kWindow * (i + 1) + k, j, v, v, v);
                }
        }
        drawThumbnails(drawn.data(), c.width, c.height, candidates.data(), detections.data(), c.detections);
        EXPECT_EQ(drawn.bytes, expected.bytes)
            << c.detections << " detections on " << c.width << " x " << c.height << ", " << c.drawn << " expected";
    }
}

// On screen thumbnail 0 starts at the left edge of the top row.
TEST(OverlayDrawingTest, FirstThumbnailStartsAtTheTopLeftOfTheScreen) {
    const int w = 40, h = 19;
    Candidate candidate{};
    for (int p = 0; p < kWindowPixels; ++p) candidate.patch[p] = static_cast<uint8_t>(p);
    Detection detection{};
    detection.candidateIndex = 0;
    Frame frame(w, h);
    drawThumbnails(frame.data(), w, h, &candidate, &detection, 1);
    // Screen row 0 is the last memory row; patch row 0 reads mirrored there,
    // patch column k at screen column 18 - k.
    const uint8_t* topRow = frame.data() + 3 * (h - 1) * w;
    for (int k = 0; k < kWindow; ++k) EXPECT_EQ(topRow[3 * (18 - k)], candidate.patch[k]) << "patch column " << k;
}

} // namespace
} // namespace facescan
