/*
 * Sends the grey conversion through the kernel table in use, and holds the plain version that the
 * table's scalar entry points to.
 */
#include "detector/grey_conversion.h"

#include "detector/kernels.h"

namespace facescan {

void convertToGrey(const uint8_t* frame, int width, int height, uint8_t* grey) {
    kernels().convertToGrey(frame, width, height, grey);
}

void convertToGreyScalar(const uint8_t* frame, int width, int height, uint8_t* grey) {
    if (width <= 0 || height <= 0) return;
    const int64_t n = int64_t(width) * height;
    // In a 2 x 2 frame, pixel 0 goes to grey[3] and pixel 3 to grey[0].
    uint8_t* out = grey + n - 1;
    for (int64_t i = 0; i < n; ++i, frame += 3, --out) {
        // The weights add up to 2048, so white stays 255.
        *out = static_cast<uint8_t>((234u * frame[0] + 1202u * frame[1] + 612u * frame[2]) >> 11);
    }
}

} // namespace facescan
