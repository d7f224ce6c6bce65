#include "detector/reextraction.h"

#include <algorithm>
#include <cmath>

namespace facescan {

namespace {

int halfLevelFor(float size) {
    for (int j = 0; j < kHalfCount; ++j) {
        if (size <= 38.0f * float(1 << j)) return j;
    }
    return kHalfCount - 1;
}

void fillStatistics(Candidate& candidate) {
    int64_t sum = 0;
    int64_t squareSum = 0;
    for (uint8_t p : candidate.patch) {
        sum += p;
        squareSum += int64_t(p) * p;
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
    // A sample's column depends on its column in the patch only, so the 19
    // are found once rather than once a row.
    int32_t columns[kWindow];
    for (int c = -9; c <= 9; ++c) {
        const float columnPosition = (float(c) * step + xj) + 0.5f;
        columns[c + 9] = std::clamp(truncateToInt32(columnPosition), 0, lastColumn);
    }
    for (int r = -9; r <= 9; ++r) {
        const float rowPosition = float(r) * step + (yj + 0.5f);
        const int32_t row = std::clamp(truncateToInt32(rowPosition), 0, lastRow);
        const uint8_t* line = image + int64_t(row) * stride;
        for (int c = 0; c < kWindow; ++c) patch[(r + 9) * kWindow + c] = line[columns[c]];
    }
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
