/*
 * Writes boxes and patch thumbnails into a three-byte-per-pixel frame whose pixels run in the
 * reverse order of the grey image. Both drawing functions work in grey coordinates and reach the
 * frame through setPixel, which checks no bounds, so they must stay inside the picture.
 */
#include "detector/overlay_drawing.h"

#include <algorithm>

namespace facescan {

namespace {

// The three bytes of the frame pixel that shows grey pixel (column, row).
uint8_t* framePixel(uint8_t* frame, int width, int height, int column, int row) {
    // In a 640 x 480 frame, grey pixel (0, 0) is the last of 307200, at byte 3 x 307199 = 921597.
    const int64_t n = int64_t(width) * height;
    const int64_t p = int64_t(row) * width + column;
    return frame + 3 * (n - 1 - p);
}

void setPixel(uint8_t* frame, int width, int height, int column, int row, uint8_t blue, uint8_t green,
              uint8_t red) {
    uint8_t* pixel = framePixel(frame, width, height, column, row);
    pixel[0] = blue;
    pixel[1] = green;
    pixel[2] = red;
}

} // namespace

void drawBox(uint8_t* frame, int width, int height, int cx, int cy, int r) {
    if (r < 0) return;
    for (int c = cx - r; c <= cx + r; ++c) {
        setPixel(frame, width, height, c, cy - r, 0, 0, 255);
        setPixel(frame, width, height, c, cy + r, 0, 0, 255);
    }
    for (int row = cy - r; row <= cy + r; ++row) {
        setPixel(frame, width, height, cx - r, row, 0, 0, 255);
        setPixel(frame, width, height, cx + r, row, 0, 0, 255);
    }
}

void drawThumbnails(uint8_t* frame, int width, int height, const Candidate* candidates,
                    const Detection* detections, int detectionCount) {
    if (height < kWindow) return;
    // Dividing by 20 keeps the 19-wide squares inside: width 640 allows 32, which fill 608
    // columns.
    const int count = std::min(detectionCount, width / 20);
    for (int i = 0; i < count; ++i) {
        // The index must still refer to this candidate list, not to one packed since detection.
        const uint8_t* patch = candidates[detections[i].candidateIndex].patch;
        const int left = width - kWindow * (i + 1);
        for (int j = 0; j < kWindow; ++j) {
            for (int k = 0; k < kWindow; ++k) {
                const uint8_t v = patch[j * kWindow + k];
                setPixel(frame, width, height, left + k, j, v, v, v);
            }
        }
    }
}

} // namespace facescan
