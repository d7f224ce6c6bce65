#include "detector/reextraction.h"

#include <algorithm>
#include <cmath>

#include "detector/kernels.h"

namespace facescan {

namespace {

int halfLevelFor(float size) {
    for (int j = 0; j < kHalfCount; ++j) {
        if (size <= 38.0f * float(1 << j)) return j;
    }
    return kHalfCount - 1;
}

void fillStatistics(Candidate& candidate) {
    // At most 361 x 255 x 255 for the squares: exact in 32 bits, which the
    // compiler can sum several pixels at a time.
    uint32_t sum = 0;
    uint32_t squareSum = 0;
    for (uint8_t p : candidate.patch) {
        sum += p;
        squareSum += uint32_t(p) * p;
    }
    candidate.mean = static_cast<float>(double(sum) / 361.0);
    const double mean = candidate.mean;
    // A flat patch gives an infinite inverse deviation; the network stages
    // score such a candidate 0.
    candidate.invDev = static_cast<float>(1.0 / std::sqrt(double(squareSum) / 361.0 - mean * mean));
}

} // namespace

void samplePatch(float x, float y, float size, uint8_t patch[kWindowPixels], const uint8_t* const halfImages[kHalfCount],
                 int32_t frameWidth, int32_t frameHeight) {
    const int j = halfLevelFor(size);
    const float f = float(1 << j);
    const float step = size / (19.0f * f);
    const int32_t stride = frameWidth >> j;
    const int32_t lastColumn = std::max(stride - 1, 0);
    const int32_t lastRow = std::max((frameHeight >> j) - 1, 0);
    const float xj = x / f;
    const float yj = y / f;
    const uint8_t* image = halfImages[j];
    // The 19 rows and 19 columns of the grid, each position formed once
    // (the same operations per position as sampling pixel by pixel).
    const uint8_t* rows[kWindow];
    int32_t column[kWindow];
    for (int k = -9; k <= 9; ++k) {
        const float rowPosition = float(k) * step + (yj + 0.5f);
        rows[k + 9] = image + int64_t(std::clamp(truncateToInt32(rowPosition), 0, lastRow)) * stride;
        const float columnPosition = (float(k) * step + xj) + 0.5f;
        column[k + 9] = std::clamp(truncateToInt32(columnPosition), 0, lastColumn);
    }
    kernels().sampleColumns(rows, kWindow, stride, column, kWindow, patch, kWindow);
}

void reextractPatches(const Detection* detections, int32_t detectionCount, Candidate* candidates,
                      int32_t& candidateCount, const uint8_t* const halfImages[kHalfCount], int32_t frameWidth,
                      int32_t frameHeight) {
    for (int32_t i = 0; i < detectionCount; ++i) {
        const Detection& group = detections[i];
        Candidate& candidate = candidates[i];
        samplePatch(group.x, group.y, group.size, candidate.patch, halfImages, frameWidth, frameHeight);
        candidate.x = truncateToInt32(double(group.x) + 0.5);
        candidate.y = truncateToInt32(double(group.y) + 0.5);
        // From here on the candidate is in frame pixels: levelOrSize holds
        // the window side, no longer the level index.
        candidate.levelOrSize = truncateToInt32(double(group.size) + 0.5);
        fillStatistics(candidate);
        candidate.score = 1.0f;
    }
    candidateCount = detectionCount;
}

} // namespace facescan
