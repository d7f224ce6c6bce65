// The detector run step by step on a grey image, so that the tools can see
// exactly what reaches each stage.  The steps and their order are those of
// processFrame; a test checks that both give the same detections.
#pragma once

#include <cstdint>
#include <vector>

#include "detector/detector_state.h"
#include "tools/common/photo.h"

namespace facescan::tools {

// Where a candidate list stands, named by the stage that would read it next.
enum class CascadePoint {
    firstStage,   // after the first-stage scan: stage 1 input, level coordinates
    afterStage1,  // stage 2 input, level coordinates
    afterGrouping,// re-extracted groups, frame coordinates: stage 3 input
    afterStage3,  // stage 4 input
    afterStage4,  // stage 5 input
    finalInput,   // after stage 5 and normalisation: stage 6 input
};

// A window of the grey frame in frame pixels: centre and side.
struct Window {
    float x;
    float y;
    float size;
};

// Runs the cascade on grey up to the given point and leaves the candidate
// list as the next stage would get it; stages the point passes must be
// loaded.  Returns the first-stage count, or -1 with an empty candidate list
// when the image is empty or larger than the state's capacity.
int32_t runCascadeTo(DetectorState& state, const GreyImage& grey, CascadePoint point);

// The frame window of candidate c at a point: level coordinates are mapped
// through the grouping's level scale before grouping, frame coordinates are
// taken as they are after it.
Window candidateWindow(const Candidate& candidate, CascadePoint point);

// A live candidate that reaches the final stage, with the stage's sum
// before its bias.
struct FinalCandidate {
    int32_t x;
    int32_t y;
    int32_t size;
    float sum;
};

// The live candidates of the state as runCascadeTo(finalInput) left them,
// with their final-stage sums; the model must have a sixth stage.
std::vector<FinalCandidate> finalCandidates(DetectorState& state);

// A detection of the grey frame with its final score.
struct ScoredWindow {
    Window window;
    float score;
    float confidence = 0.0f; // highest score merged into it
};

// The detections the driver reports when the last stage's bias is bias (the
// model's bias moved by the user's, rounded to single precision): the
// candidates whose sum plus bias is positive, in order, merged by overlap
// elimination.
std::vector<ScoredWindow> detectionsAtBias(const std::vector<FinalCandidate>& candidates, float bias,
                                           int32_t capacity = kDetectionCapacity);

// The last stage's bias as the driver forms it for a user bias moved by
// offset (0.1 per step of the user's bias).
float shiftedBias(const DetectorState& state, double offset);

} // namespace facescan::tools
