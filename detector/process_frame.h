// The detector's one entry per video frame.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

enum class FrameStatus {
    ok,
    notLoaded,  // the state has no buffers: loadModel has not run or failed
    tooLarge,   // the frame exceeds the capacity chosen at load
    badSize,    // width or height not positive (a top-down picture, for example)
};

// Live candidates after each step of one frame, for callers that report them.
struct FrameTrace {
    int32_t firstStage;           // candidates from the first-stage scan
    int32_t droppedCandidates;    // first-stage windows beyond the candidate capacity
    int32_t afterStage[6];        // live candidates after stage k + 1 (-1: not run)
    int32_t groups;               // groups formed (before the detection cap)
    int32_t droppedGroups;        // groups that did not fit the detection list
    int32_t beforeOverlaps;       // detections before overlap elimination
    int32_t detections;           // detections after it
};

// The frame's steps in the order they run, for callers that stop part-way
// to look at the candidates there (the tools, the benchmarks).
enum class FrameStep {
    pyramids,      // the level table, the half-resolution and 0.75 pyramids
    statistics,    // window means and inverse deviations
    firstStage,    // the candidate list, in level coordinates
    stage1,
    stage2,
    grouping,      // the groups re-extracted as candidates, in frame coordinates
    stage3,
    stage4,
    stage5,
    normalisation, // the last stage's input
    finalStage,    // the last stage, its survivors listed as detections
    overlaps,      // overlap elimination: the whole detector
};

// Runs the detector on the grey frame held in level 0 of the pyramid up to
// and including step last; network stages the model does not have are
// skipped, and the last stage that runs gets the user bias.  The caller has
// checked the size against the capacity.  Returns the first stage's
// candidate count (0 when stopped before it).
int32_t detectGrey(DetectorState& state, int width, int height, FrameStep last, int userBias = 0,
                   FrameTrace* trace = nullptr);

// Runs the whole detector on a bottom-up BGR frame of width x height pixels
// (rows packed, 3 bytes a pixel) and draws boxes and thumbnails into it;
// with the state's second phase set, the frame is searched twice and the
// merged list drawn (the trace then describes the first pass).
// firstStageCount receives the first-stage candidate count; userBias moves
// the output bias of the last stage that runs by 0.1 a unit.  A frame that
// is refused is left untouched and firstStageCount is 0.
FrameStatus processFrame(DetectorState& state, uint8_t* frame, int width, int height, int& firstStageCount,
                         int userBias, FrameTrace* trace = nullptr);

const char* frameStatusText(FrameStatus status);

// Where the driver draws the box of a detection on a width x height frame:
// centre (cx, cy) and half side r, each rounded half up.  False when the
// detection gets no box: smaller than 10 pixels, or its margin of 0.51 x size
// does not fit between the centre and an edge, so every box drawn lies
// wholly inside the picture.
bool boxPlacement(const Detection& detection, int width, int height, int& cx, int& cy, int& r);

} // namespace facescan
