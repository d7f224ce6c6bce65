// sampleColumns with NEON's table lookups: 16 columns at a time, picked out
// of the 32 source bytes from where they start by one two-register lookup a
// row, the same bytes the scalar loop copies one at a time.
#include "detector/kernels_neon.h"

#if defined(__aarch64__) && defined(FACESCAN_HAVE_NEON)

#include <arm_neon.h>

#include <algorithm>
#include <cstring>

#include "detector/scale_pyramid.h"

namespace facescan {

namespace {

constexpr int kChunk = 16;
constexpr int kWindow = 32; // the source bytes a chunk's lookup reads

// The lookup's indices for a chunk of up to 16 columns from x0: the
// columns as offsets from start, where the chunk's 32 source bytes begin.
// False where they do not lie within those bytes, or the row is too short
// for them.
bool chunkIndices(const int32_t* columns, int x0, int n, int sourceWidth, int32_t& start, uint8_t indices[kChunk]) {
    if (sourceWidth < kWindow) return false;
    // A chunk near the row's end takes the row's last 32 bytes.
    start = std::min(columns[x0], sourceWidth - kWindow);
    for (int i = 0; i < kChunk; ++i) {
        indices[i] = 0;
        if (i >= n) continue;
        const int32_t offset = columns[x0 + i] - start;
        if (offset < 0 || offset >= kWindow) return false;
        indices[i] = uint8_t(offset);
    }
    return true;
}

} // namespace

void sampleColumnsNeon(const uint8_t* const* rows, int rowCount, int sourceWidth, const int32_t* columns, int count,
                       uint8_t* out, int64_t outStride) {
    for (int x0 = 0; x0 < count; x0 += kChunk) {
        const int n = std::min(kChunk, count - x0);
        int32_t start = 0;
        uint8_t indices[kChunk];
        if (!chunkIndices(columns, x0, n, sourceWidth, start, indices)) {
            sampleColumnsScalar(rows, rowCount, sourceWidth, columns + x0, n, out + x0, outStride);
            continue;
        }
        const uint8x16_t lookup = vld1q_u8(indices);
        for (int r = 0; r < rowCount; ++r) {
            const uint8_t* source = rows[r] + start;
            const uint8x16x2_t bytes = {{vld1q_u8(source), vld1q_u8(source + kChunk)}};
            const uint8x16_t picked = vqtbl2q_u8(bytes, lookup);
            uint8_t* line = out + r * outStride + x0;
            if (n == kChunk) {
                vst1q_u8(line, picked);
            } else {
                uint8_t chunk[kChunk];
                vst1q_u8(chunk, picked);
                std::memcpy(line, chunk, size_t(n));
            }
        }
    }
}

} // namespace facescan

#endif
