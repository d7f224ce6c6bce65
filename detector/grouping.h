// Grouping: the touching live candidates of each level become one detection
// each, at the score-weighted centre of the group in frame pixels.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

class WorkerPool;

// Frame pixels per level pixel: 1, then each the previous / 0.75 rounded to
// single precision.
void fillLevelScale(float scale[kLevelCount]);

// Links the live candidates of each level whose centres differ by at most 1
// in both coordinates and labels the 8-connected groups, level by level and
// within a level in candidate order.  The candidates must be in first-stage
// order (level, row, column) with y below frameHeight.  With workers, the
// levels are grouped side by side, to the same result.
void labelGroups(const Candidate* candidates, int32_t count, GroupNode* nodes, int32_t& nodeCount,
                 int32_t& groupCount, int32_t frameHeight, const ScratchBuffers& scratch,
                 WorkerPool* workers = nullptr);

// Overwrites the detection list with one entry per group, in group order.
// Only the first capacity groups are kept; the rest are counted in
// droppedGroups.  Returns the number of groups formed.
int32_t groupCandidates(const Candidate* candidates, int32_t count, Detection* detections, int32_t capacity,
                        int32_t& detectionCount, int32_t frameHeight, int32_t& droppedGroups,
                        const ScratchBuffers& scratch, WorkerPool* workers = nullptr);

} // namespace facescan
