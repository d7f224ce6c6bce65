// The grey conversion in AVX2, eight pixels a step: the scalar twin's
// integer weights and shift, so the same bytes.
#include "detector/kernels_avx2.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX2)

#include <immintrin.h>

#include <cstring>

#include "detector/grey_conversion.h"

namespace facescan {

namespace {

// Eight pixels from 24 bytes of frame: pixels 0 to 3 in the low 128-bit
// lane, 4 to 7 in the high one, each pixel's blue and green as two 16-bit
// values and its red as one, multiplied by their weights and added in
// pairs; the grey values end in the low byte of each 32-bit lane.
inline __m256i greyOfEight(const uint8_t* pixels) {
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0);
    const __m256i blueGreen = _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1,  //
                                               0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
    const __m256i red = _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1,  //
                                         2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels)), spread);
    const __m256i weighted =
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(bytes, blueGreen), _mm256_set1_epi32(234 | 1202 << 16)),
                         _mm256_madd_epi16(_mm256_shuffle_epi8(bytes, red), _mm256_set1_epi32(612)));
    return _mm256_srli_epi32(weighted, 11);
}

} // namespace

void convertToGreyAvx2(const uint8_t* frame, int width, int height, uint8_t* grey) {
    if (width <= 0 || height <= 0) return;
    const int64_t n = int64_t(width) * height;
    // Each lane's grey byte, last pixel first, so that the eight land in
    // reversed order.
    const __m256i reverse = _mm256_setr_epi8(12, 8, 4, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                             12, 8, 4, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    int64_t i = 0;
    // A step loads 32 bytes of which it uses 24; the last few pixels, whose
    // load would pass the frame's end, go one by one.
    for (; 3 * i + 32 <= 3 * n; i += 8) {
        const __m256i picked = _mm256_shuffle_epi8(greyOfEight(frame + 3 * i), reverse);
        const uint64_t eight = uint64_t(uint32_t(_mm256_extract_epi32(picked, 4))) |
                               uint64_t(uint32_t(_mm256_cvtsi256_si32(picked))) << 32;
        std::memcpy(grey + n - 8 - i, &eight, sizeof eight);
    }
    if (i < n) convertToGreyScalar(frame + 3 * i, int(n - i), 1, grey);
}

} // namespace facescan

#endif
