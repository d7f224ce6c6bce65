/*
 * Halves the grey image repeatedly, in increasing order because each image is the source of the
 * next. Rows are packed without padding, so an image's width is also its stride.
 */
#include "detector/half_pyramid.h"

namespace facescan {

void buildHalfPyramid(int width, int height, uint8_t* const halfImages[kHalfCount]) {
    for (int k = 0; k + 1 < kHalfCount; ++k) {
        const int sourceWidth = width >> k;
        const int outWidth = width >> (k + 1);
        const int outHeight = height >> (k + 1);
        const uint8_t* source = halfImages[k];
        uint8_t* out = halfImages[k + 1];
        for (int y = 0; y < outHeight; ++y) {
            const uint8_t* top = source + int64_t(2 * y) * sourceWidth;
            const uint8_t* bottom = top + sourceWidth;
            uint8_t* row = out + int64_t(y) * outWidth;
            for (int x = 0; x < outWidth; ++x) {
                const unsigned sum = top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1];
                // The sum is at most 4 x 255 = 1020, so the mean fits a byte; it is rounded down,
                // 7 giving 1.
                row[x] = static_cast<uint8_t>(sum >> 2);
            }
        }
    }
}

} // namespace facescan
