// sampleColumns with the byte permutes of AVX-512 VBMI: 64 columns at a
// time, their bytes picked out of the 128 source bytes from the first
// column's on by one two-register permute a row, the same bytes the scalar
// loop copies one at a time.
#include "detector/kernels_avx512.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX512_VBMI)

#include <immintrin.h>

#include <algorithm>

#include "detector/scale_pyramid.h"

namespace facescan {

namespace {

// The low n bits of a mask of 64, n from 0 to 64.
inline __mmask64 lowBits(int n) {
    return n >= 64 ? ~__mmask64(0) : n <= 0 ? __mmask64(0) : (__mmask64(1) << n) - 1;
}

// Columns x0 to x0 + n - 1 (n at most 64) as byte offsets from base in
// offsets; false if any is not within the 128 bytes from base.
inline bool columnOffsets(const int32_t* columns, int x0, int n, int32_t base, __m512i& offsets) {
    __m128i quarters[4];
    __mmask16 outside = 0;
    for (int q = 0; q < 4; ++q) {
        const int left = n - 16 * q;
        const __mmask16 present =
            left >= 16 ? __mmask16(0xffff) : left <= 0 ? __mmask16(0) : __mmask16((1u << left) - 1);
        const __m512i offset =
            _mm512_sub_epi32(_mm512_maskz_loadu_epi32(present, columns + x0 + 16 * q), _mm512_set1_epi32(base));
        outside |= _mm512_mask_cmpgt_epu32_mask(present, offset, _mm512_set1_epi32(127));
        quarters[q] = _mm512_cvtepi32_epi8(offset);
    }
    offsets = _mm512_inserti32x4(_mm512_castsi128_si512(quarters[0]), quarters[1], 1);
    offsets = _mm512_inserti32x4(offsets, quarters[2], 2);
    offsets = _mm512_inserti32x4(offsets, quarters[3], 3);
    return outside == 0;
}

} // namespace

void sampleColumnsAvx512Vbmi(const uint8_t* const* rows, int rowCount, int sourceWidth, const int32_t* columns,
                             int count, uint8_t* out, int64_t outStride) {
    for (int x0 = 0; x0 < count; x0 += 64) {
        const int n = std::min(64, count - x0);
        const int32_t base = columns[x0];
        __m512i offsets;
        if (!columnOffsets(columns, x0, n, base, offsets)) {
            // Columns that spread wider than two registers, or run back
            // before the first, take the scalar loop.
            sampleColumnsScalar(rows, rowCount, sourceWidth, columns + x0, n, out + x0, outStride);
            continue;
        }
        // Masked loads read nothing past the row, and cannot fault there.
        const __mmask64 low = lowBits(sourceWidth - base);
        const __mmask64 high = lowBits(sourceWidth - base - 64);
        const __mmask64 written = lowBits(n);
        for (int r = 0; r < rowCount; ++r) {
            const uint8_t* source = rows[r] + base;
            const __m512i first = _mm512_maskz_loadu_epi8(low, source);
            const __m512i second = _mm512_maskz_loadu_epi8(high, source + 64);
            const __m512i picked = _mm512_permutex2var_epi8(first, offsets, second);
            _mm512_mask_storeu_epi8(out + r * outStride + x0, written, picked);
        }
    }
}

} // namespace facescan

#endif
