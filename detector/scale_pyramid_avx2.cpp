// sampleColumns with AVX2's byte shuffles: 32 columns at a time, each half
// of 16 picked out of the 32 source bytes from where the half starts, by
// two in-lane shuffles a row, the same bytes the scalar loop copies one at
// a time.
#include "detector/kernels_avx2.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX2)

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "detector/scale_pyramid.h"

namespace facescan {

namespace {

constexpr int kChunk = 32;
constexpr int kHalf = 16;
constexpr uint8_t kZeroByte = 0x80; // a shuffle control that gives 0

// The shuffle controls of one chunk of up to 32 columns from x0: each
// half's columns as offsets from where its 32 source bytes start, the
// first 16 of them in low and the second in high.
struct ChunkControls {
    int32_t start[2];
    alignas(32) uint8_t low[kChunk];
    alignas(32) uint8_t high[kChunk];

    // False where a half's columns do not lie within 32 bytes of its first
    // one, or the row is too short for a half's 32 bytes.
    bool find(const int32_t* columns, int x0, int n, int sourceWidth) {
        if (sourceWidth < kChunk) return false;
        for (int h = 0; h < 2; ++h) {
            // A half near the row's end takes the row's last 32 bytes.
            const int first = x0 + std::min(h * kHalf, n - 1);
            start[h] = std::min(columns[first], sourceWidth - kChunk);
        }
        for (int i = 0; i < kChunk; ++i) {
            low[i] = kZeroByte;
            high[i] = kZeroByte;
            if (i >= n) continue;
            const int32_t offset = columns[x0 + i] - start[i / kHalf];
            if (offset < 0 || offset >= kChunk) return false;
            (offset < kHalf ? low[i] : high[i]) = uint8_t(offset % kHalf);
        }
        return true;
    }
};

} // namespace

void sampleColumnsAvx2(const uint8_t* const* rows, int rowCount, int sourceWidth, const int32_t* columns, int count,
                       uint8_t* out, int64_t outStride) {
    for (int x0 = 0; x0 < count; x0 += kChunk) {
        const int n = std::min(kChunk, count - x0);
        ChunkControls controls;
        if (!controls.find(columns, x0, n, sourceWidth)) {
            sampleColumnsScalar(rows, rowCount, sourceWidth, columns + x0, n, out + x0, outStride);
            continue;
        }
        const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(controls.low));
        const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(controls.high));
        for (int r = 0; r < rowCount; ++r) {
            const uint8_t* first = rows[r] + controls.start[0];
            const uint8_t* second = rows[r] + controls.start[1];
            const __m256i lowBytes = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
            const __m256i highBytes = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + kHalf))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + kHalf)), 1);
            const __m256i picked =
                _mm256_or_si256(_mm256_shuffle_epi8(lowBytes, low), _mm256_shuffle_epi8(highBytes, high));
            uint8_t* line = out + r * outStride + x0;
            if (n == kChunk) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(line), picked);
            } else {
                alignas(32) uint8_t bytes[kChunk];
                _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), picked);
                std::memcpy(line, bytes, size_t(n));
            }
        }
    }
}

} // namespace facescan

#endif
