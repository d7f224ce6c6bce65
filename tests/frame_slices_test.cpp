// The cut of a frame's rows of centres into slices for the threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "detector/frame_slices.h"

namespace facescan {
namespace {

int64_t windowsIn(const PyramidLevel levels[kLevelCount], const FrameSlice& slice) {
    int64_t windows = 0;
    for (int k = 0; k < kLevelCount; ++k) {
        const LevelRows part = levelRows(levels, slice, k);
        windows += int64_t(part.yEnd - part.yBegin) * (levels[k].width - 18);
    }
    return windows;
}

// Slices follow one another without gap or overlap from the first row of
// level 0 to the last of the smallest level that holds a window, and every
// window is in one; each holds its share of the work to within the largest
// piece the cut cannot split.
TEST(FrameSlicesTest, SlicesCoverEveryRowOnceWithEqualShares) {
    const struct {
        int w, h;
    } frames[] = {{640, 480}, {321, 241}, {45, 30}, {19, 19}, {40, 20}, {18, 600}};
    for (const auto& f : frames) {
        PyramidLevel levels[kLevelCount];
        fillLevelTable(levels, f.w, f.h);
        int32_t rows = 0;
        int64_t windows = 0;
        for (const PyramidLevel& level : levels) {
            if (level.width < kWindow || level.height < kWindow) continue;
            rows += level.height - 18;
            windows += int64_t(level.height - 18) * (level.width - 18);
        }
        // The largest piece the cut cannot split: level 0's first row with
        // the rows read before it.
        const int64_t tolerance = frameSliceWork(levels, FrameSlice{0, 1});
        for (int count = 1; count <= kFrameSlices; ++count) {
            const std::string where = std::to_string(f.w) + " x " + std::to_string(f.h) + ", " +
                                      std::to_string(count) + " slices";
            FrameSlice slices[kFrameSlices];
            planFrameSlices(levels, count, slices);
            EXPECT_EQ(slices[0].begin, 0) << where;
            EXPECT_EQ(slices[count - 1].end, rows) << where;
            int64_t covered = 0, work = 0;
            for (int s = 0; s < count; ++s) {
                ASSERT_LE(slices[s].begin, slices[s].end) << where << " slice " << s;
                if (s > 0) {
                    ASSERT_EQ(slices[s].begin, slices[s - 1].end) << where << " slice " << s;
                }
                covered += windowsIn(levels, slices[s]);
                work += frameSliceWork(levels, slices[s]);
            }
            EXPECT_EQ(covered, windows) << where;
            for (int s = 0; s < count; ++s)
                EXPECT_LE(std::abs(frameSliceWork(levels, slices[s]) - work / count), tolerance) << where << " slice " << s;
        }
    }
}

// A slice's part of a level is given in the level's own centre rows.
TEST(FrameSlicesTest, LevelRowsAreTheLevelsOwnCentreRows) {
    PyramidLevel levels[kLevelCount];
    fillLevelTable(levels, 64, 48); // levels 0 to 3 hold windows: 30, 18, 9 and 2 rows
    const FrameSlice slice{25, 50};
    const LevelRows expected[] = {{0, 34, 39}, {1, 9, 27}, {2, 9, 11}, {3, 9, 9}};
    for (const LevelRows& want : expected) {
        const LevelRows got = levelRows(levels, slice, want.level);
        EXPECT_EQ(got.yBegin, want.yBegin) << "level " << want.level;
        EXPECT_EQ(got.yEnd, want.yEnd) << "level " << want.level;
    }
}

} // namespace
} // namespace facescan
