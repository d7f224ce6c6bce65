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

// The work of one row of centres of a level, in windows: its windows and a
// fixed share for the row's set-up (the whole image row is correlated, the
// kernels start and end, the row is scored), which is most of a small
// level's work.
constexpr int64_t kRowSetUp = 64;

int64_t rowWork(const PyramidLevel& level) {
    return centreColumns(level) + kRowSetUp;
}

// A level's scan first correlates the 18 image rows that its first row of
// centres needs besides its own, and each slice that scans part of the
// level pays for them again where its part starts.
int64_t levelStartWork(const PyramidLevel& level) {
    return int64_t(kWindow - 1) * rowWork(level);
}

// Where each level's rows lie in scan order and what they cost, worked out
// once for a plan.
struct LevelCosts {
    int32_t first[kLevelCount + 1]; // level k's rows are [first[k], first[k + 1])
    int64_t row[kLevelCount];
    int64_t start[kLevelCount];
};

LevelCosts levelCosts(const PyramidLevel levels[kLevelCount]) {
    LevelCosts costs{};
    for (int k = 0; k < kLevelCount; ++k) {
        costs.first[k + 1] = costs.first[k] + centreRows(levels[k]);
        costs.row[k] = rowWork(levels[k]);
        costs.start[k] = levelStartWork(levels[k]);
    }
    return costs;
}

int64_t sliceWork(const LevelCosts& costs, int32_t begin, int32_t end) {
    int64_t work = 0;
    for (int k = 0; k < kLevelCount; ++k) {
        const int32_t rows = std::min(end, costs.first[k + 1]) - std::max(begin, costs.first[k]);
        if (rows > 0) work += rows * costs.row[k] + costs.start[k];
    }
    return work;
}

// The start a slice beginning at row pays for a level it begins inside of.
int64_t startWithin(const LevelCosts& costs, int32_t row) {
    for (int k = 0; k < kLevelCount; ++k)
        if (row < costs.first[k + 1]) return row > costs.first[k] ? costs.start[k] : 0;
    return 0;
}

// The end in [begin, rows] whose slice from begin has the work nearest
// share (work grows with the end).
int32_t rowNearestWork(const LevelCosts& costs, int32_t begin, int32_t rows, int64_t share) {
    int32_t low = begin, high = rows; // the first end whose work reaches share
    while (low < high) {
        const int32_t mid = low + (high - low) / 2;
        if (sliceWork(costs, begin, mid) >= share) high = mid;
        else low = mid + 1;
    }
    if (low > begin && share - sliceWork(costs, begin, low - 1) < sliceWork(costs, begin, low) - share) --low;
    return low;
}

} // namespace

void planFrameSlices(const PyramidLevel levels[kLevelCount], int count, FrameSlice slices[]) {
    const LevelCosts costs = levelCosts(levels);
    const int32_t rows = costs.first[kLevelCount];
    // Each slice in turn takes an equal share of the work left and ends at
    // the row that brings it nearest.  A slice that starts within a level
    // pays for that level's start as it will when it runs, so the work left
    // includes the starts the slices after it will pay: none the first time
    // through, then those of the first cut.
    int64_t laterStarts[kFrameSlices + 1] = {};
    for (int pass = 0; pass < 2; ++pass) {
        int32_t begin = 0;
        for (int s = 0; s < count; ++s) {
            const int64_t share = (sliceWork(costs, begin, rows) + laterStarts[s + 1]) / (count - s);
            const int32_t end = s + 1 < count ? rowNearestWork(costs, begin, rows, share) : rows;
            slices[s] = FrameSlice{begin, end};
            begin = end;
        }
        for (int s = count - 1; s >= 0; --s)
            laterStarts[s] = laterStarts[s + 1] + (s > 0 ? startWithin(costs, slices[s].begin) : 0);
    }
}

int64_t frameSliceWork(const PyramidLevel levels[kLevelCount], const FrameSlice& slice) {
    return sliceWork(levelCosts(levels), slice.begin, slice.end);
}

LevelRows levelRows(const PyramidLevel levels[kLevelCount], const FrameSlice& slice, int level) {
    int32_t first = 0;
    for (int k = 0; k < level; ++k) first += centreRows(levels[k]);
    const int32_t rows = centreRows(levels[level]);
    // With 10 centre rows in level 0 and 6 in level 1, slice [8, 13) gives rows 8 to 10 of level 0
    // and, from -2 and 3, rows 0 to 3 of level 1.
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
