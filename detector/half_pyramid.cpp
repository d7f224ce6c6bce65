#include "detector/half_pyramid.h"

#include "detector/worker_pool.h"

namespace facescan {

namespace {

// Rows [yBegin, yEnd) of image k + 1 from image k.
void halveRows(const uint8_t* source, int sourceWidth, uint8_t* out, int outWidth, int yBegin, int yEnd) {
    for (int y = yBegin; y < yEnd; ++y) {
        const uint8_t* top = source + int64_t(2 * y) * sourceWidth;
        const uint8_t* bottom = top + sourceWidth;
        uint8_t* row = out + int64_t(y) * outWidth;
        for (int x = 0; x < outWidth; ++x) {
            const unsigned sum = top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1];
            row[x] = static_cast<uint8_t>(sum >> 2);
        }
    }
}

} // namespace

void buildHalfPyramid(int width, int height, uint8_t* const halfImages[kHalfCount], WorkerPool* workers) {
    for (int k = 0; k + 1 < kHalfCount; ++k) {
        const int sourceWidth = width >> k;
        const int outWidth = width >> (k + 1);
        const int outHeight = height >> (k + 1);
        const uint8_t* source = halfImages[k];
        uint8_t* out = halfImages[k + 1];
        // Image 1 is three quarters of the work; the rest are too small to
        // be worth sharing.
        if (k == 0 && workers != nullptr) {
            workers->forRanges(outHeight, [&](int32_t begin, int32_t end) {
                halveRows(source, sourceWidth, out, outWidth, begin, end);
            });
        } else {
            halveRows(source, sourceWidth, out, outWidth, 0, outHeight);
        }
    }
}

} // namespace facescan
