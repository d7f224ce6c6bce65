// The rows of window centres of every level, cut into slices of about equal
// work for the stages that scan windows row by row (the window statistics
// and the first stage).  A slice is a run of consecutive centre rows in scan
// order (level, then row), so the slices' outputs laid end to end are the
// outputs of one scan of the whole frame.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

// Centre rows [begin, end) in the scan order of all levels' rows together:
// level k's rows 9 to h - 10 follow level k - 1's.
struct FrameSlice {
    int32_t begin;
    int32_t end;
};

// Centre rows y in [yBegin, yEnd) of one level.
struct LevelRows {
    int32_t level;
    int32_t yBegin;
    int32_t yEnd;
};

// Cuts the frame's centre rows into count slices (1 to kFrameSlices) of
// about equal work; some may be empty.
void planFrameSlices(const PyramidLevel levels[kLevelCount], int count, FrameSlice slices[]);

// The work of a slice as the cut counts it: each row of centres its windows
// and a fixed set-up, and each level the slice has rows of the window's
// height of image rows read before them.
int64_t frameSliceWork(const PyramidLevel levels[kLevelCount], const FrameSlice& slice);

// The part of slice within level k; yBegin == yEnd when it has none.
LevelRows levelRows(const PyramidLevel levels[kLevelCount], const FrameSlice& slice, int level);

// How many slices a frame is cut into: one without helper threads, so the
// scan pays no extra start-up rows, else kFrameSlices.
int frameSliceCount(int threads);

// Which of the kFrameSlices sets of working rows slice s uses when thread t
// of threads scans it: the thread's own while there are no more threads
// than sets, so that its rows stay in that processor's cache, else the
// slice's.
int sliceWorkingRows(int threads, int t, int s);

} // namespace facescan
