// The first stage's row pass with the 8-bit dot-product instructions of
// AVX-VNNI on 256-bit registers: four taps at a time, exact in 32 bits, as
// the AVX-512 pass sums them; the column pass and the scores are the AVX2
// kernels'.
#include "detector/kernels_avxvnni.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVXVNNI)

#include <immintrin.h>

#include "detector/first_stage.h"

namespace facescan {

namespace {

constexpr int kHalf = kWindow / 2;

constexpr int roundUp(int value, int step) {
    return (value + step - 1) / step * step;
}

// quads[i] = p[i] | p[i + 1] << 8 | p[i + 2] << 16 | p[i + 3] << 24 for
// i < end (a multiple of 8): the unsigned operand of one dot product over
// four adjacent taps.  Both 128-bit lanes pick their four quads out of the
// same 16 bytes, the second lane from the fifth byte on.
void preparePixelQuads(const uint8_t* p, int end, int32_t* quads) {
    const __m256i pick = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6,   // lane 0
                                          4, 5, 6, 7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8, 9, 10); // lane 1
    for (int i = 0; i < end; i += 8) {
        const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(quads + i), _mm256_shuffle_epi8(bytes, pick));
    }
}

// The horizontal weights of the three units as dot-product operands: taps
// 4g to 4g + 3 in group g, the taps past 18 zero.
struct QuadWeights {
    __m256i group[3][kTapQuads];
};

QuadWeights quadWeights() {
    QuadWeights w;
    for (int u = 0; u < 3; ++u)
        for (int g = 0; g < kTapQuads; ++g) w.group[u][g] = _mm256_set1_epi32(int32_t(horizontalTapQuad(u, g)));
    return w;
}

const QuadWeights& horizontalQuadWeights() {
    static const QuadWeights weights = quadWeights();
    return weights;
}

// 16 centres of all three units from the quads of their first taps: each
// dot product adds four exact products to the exact 32-bit sum, stored as
// the float that holds it exactly.
inline void rowBlock16(const int32_t* quads, const QuadWeights& w, float* const out[3], int x) {
    __m256i acc[3][2];
    for (int u = 0; u < 3; ++u) acc[u][0] = acc[u][1] = _mm256_setzero_si256();
#pragma GCC unroll 5
    for (int g = 0; g < kTapQuads; ++g) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(quads + 4 * g));
        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(quads + 8 + 4 * g));
#pragma GCC unroll 3
        for (int u = 0; u < 3; ++u) {
            acc[u][0] = _mm256_dpbusd_avx_epi32(acc[u][0], first, w.group[u][g]);
            acc[u][1] = _mm256_dpbusd_avx_epi32(acc[u][1], second, w.group[u][g]);
        }
    }
    for (int u = 0; u < 3; ++u) {
        _mm256_storeu_ps(out[u] + x, _mm256_cvtepi32_ps(acc[u][0]));
        _mm256_storeu_ps(out[u] + x + 8, _mm256_cvtepi32_ps(acc[u][1]));
    }
}

} // namespace

// The centres run in blocks of 16, to column 9 + count rounded up to 16;
// the quads they read reach index count + 30 and the pixels count + 38,
// within the row's padding.
void firstStageRowPassAvxVnni(const uint8_t* row, int width, int32_t* quads, float* const out[3]) {
    const int end = roundUp(width - 2 * kHalf, 16);
    preparePixelQuads(row, end + 16, quads);
    const QuadWeights& w = horizontalQuadWeights();
    for (int x = 0; x < end; x += 16) rowBlock16(quads + x, w, out, kHalf + x);
}

} // namespace facescan

#endif
