#include "detector/frame_slices.h"

#include <algorithm>

namespace facescan {

namespace {

constexpr int kHalf = kWindow / 2;

int32_t centreRows(const PyramidLevel& level) {
    return level.width >= kWindow && level.height >= kWindow ? level.height - 2 * kHalf : 0;
}

int32_t centreColumns(const PyramidLevel& level) {
    return level.width >= kWindow && level.height >= kWindow ? level.width - 2 * kHalf : 0;
}

// The first row, in scan order, at which the windows before it reach target.
int32_t rowAtWork(const PyramidLevel levels[kLevelCount], int64_t target) {
    int32_t rowsBefore = 0;
    int64_t workBefore = 0;
    for (int k = 0; k < kLevelCount; ++k) {
        const int32_t rows = centreRows(levels[k]);
        const int64_t perRow = centreColumns(levels[k]);
        if (rows > 0 && workBefore + rows * perRow >= target) {
            const int64_t inLevel = (target - workBefore + perRow - 1) / perRow;
            return rowsBefore + int32_t(inLevel);
        }
        rowsBefore += rows;
        workBefore += rows * perRow;
    }
    return rowsBefore;
}

} // namespace

void planFrameSlices(const PyramidLevel levels[kLevelCount], int count, FrameSlice slices[]) {
    int64_t work = 0;
    for (int k = 0; k < kLevelCount; ++k) work += int64_t(centreRows(levels[k])) * centreColumns(levels[k]);
    int32_t begin = 0;
    for (int s = 0; s < count; ++s) {
        const int32_t end = rowAtWork(levels, work * (s + 1) / count);
        slices[s] = FrameSlice{begin, std::max(begin, end)};
        begin = slices[s].end;
    }
}

LevelRows levelRows(const PyramidLevel levels[kLevelCount], const FrameSlice& slice, int level) {
    int32_t first = 0;
    for (int k = 0; k < level; ++k) first += centreRows(levels[k]);
    const int32_t rows = centreRows(levels[level]);
    const int32_t begin = std::clamp(slice.begin - first, 0, rows);
    const int32_t end = std::clamp(slice.end - first, 0, rows);
    return LevelRows{level, kHalf + begin, kHalf + end};
}

int frameSliceCount(int threads) {
    return threads > 1 ? kFrameSlices : 1;
}

int sliceWorkingRows(int threads, int t, int s) {
    return threads <= kFrameSlices ? t : s;
}

} // namespace facescan
