/*
 * Runs the detector on a grey image up to a chosen point, then works on the candidates left in the
 * state. For the final stage, each candidate's sum is computed once without the bias, so that
 * detections at many biases follow from the same sums by an addition, a sign test and overlap
 * elimination. The order is runCascadeTo with finalInput, then finalCandidates, then
 * detectionsAtBias for each bias; a new cascade run replaces the candidates in the state, but not
 * a list already taken from it.
 */
#include "tools/common/cascade.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "detector/final_stage.h"
#include "detector/grouping.h"
#include "detector/overlap_elimination.h"
#include "detector/process_frame.h"

namespace facescan::tools {

namespace {

FrameStep lastStep(CascadePoint point) {
    switch (point) {
    case CascadePoint::firstStage: return FrameStep::firstStage;
    case CascadePoint::afterStage1: return FrameStep::stage1;
    case CascadePoint::afterGrouping: return FrameStep::grouping;
    case CascadePoint::afterStage3: return FrameStep::stage3;
    case CascadePoint::afterStage4: return FrameStep::stage4;
    case CascadePoint::finalInput: return FrameStep::normalisation;
    }
    // Reached only by a value that is none of the enumerators; the switch has no default.
    return FrameStep::normalisation;
}

} // namespace

int32_t runCascadeTo(DetectorState& state, const GreyImage& grey, CascadePoint point) {
    // Checked before the copy below, because level 0 has room only for the capacity. The count is
    // cleared so that candidates of an earlier frame are not taken for this one's.
    if (grey.width <= 0 || grey.height <= 0 || grey.width > state.capacityWidth || grey.height > state.capacityHeight) {
        state.candidateCount = 0;
        return -1;
    }
    std::memcpy(state.levelImages[0], grey.pixels.data(), size_t(grey.width) * size_t(grey.height));
    return detectGrey(state, grey.width, grey.height, lastStep(point));
}

Window candidateWindow(const Candidate& candidate, CascadePoint point) {
    // Relies on the order of the enumerators: those from afterGrouping on must stay behind the
    // ones in level coordinates.
    if (point >= CascadePoint::afterGrouping) {
        return {float(candidate.x), float(candidate.y), float(candidate.levelOrSize)};
    }
    float scale[kLevelCount];
    fillLevelScale(scale);
    const float s = scale[candidate.levelOrSize];
    // With a scale of 2, a level centre of (30, 20) becomes (60, 40) and the 19-pixel window gets
    // a side of 38.
    return {float(candidate.x) * s, float(candidate.y) * s, s * 19.0f};
}

std::vector<FinalCandidate> finalCandidates(DetectorState& state) {
    std::vector<FinalCandidate> out;
    // The bias is cleared in a copy, so the state's own stage keeps its bias for shiftedBias and
    // later frames.
    NetStage unbiased = state.stages[5];
    unbiased.bias = 0.0f;
    for (int32_t i = 0; i < state.candidateCount; ++i) {
        // Also a copy: the stage overwrites the score, which in the state still marks the
        // candidate as live.
        Candidate copy = state.candidates[i];
        if (!(copy.score > 0.0f)) continue;
        // With a zero bias the stage leaves exactly its sum in the score.
        evaluateFinalStage(&copy, 1, unbiased);
        out.push_back({copy.x, copy.y, copy.levelOrSize, copy.score});
    }
    return out;
}

float shiftedBias(const DetectorState& state, double offset) {
    // Added in double and rounded once, at the end.
    return static_cast<float>(double(state.stages[5].bias) + offset);
}

std::vector<ScoredWindow> detectionsAtBias(const std::vector<FinalCandidate>& candidates, float bias, int32_t capacity) {
    std::vector<Detection> detections;
    // The capacity counts kept detections, not candidates read.
    for (size_t i = 0; i < candidates.size() && detections.size() < size_t(capacity); ++i) {
        const float score = candidates[i].sum + bias;
        // A sum of 0.5 passes at bias -0.25 with score 0.25 and is dropped at -0.5, where the
        // score is exactly 0. Written as a negation, the test drops NaN as well.
        if (!(score > 0.0f)) continue;
        detections.push_back({float(candidates[i].x), float(candidates[i].y), float(candidates[i].size), 0.0f, score,
                              int32_t(i), score});
    }
    int32_t count = int32_t(detections.size());
    // One element extra, so that data() points to real storage even when nothing was kept.
    std::vector<uint8_t> removed(detections.size() + 1);
    std::vector<int32_t> mergeCount(detections.size() + 1);
    eliminateOverlaps(detections.data(), count, removed.data(), mergeCount.data());
    std::vector<ScoredWindow> out;
    out.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        const Detection& d = detections[size_t(i)];
        out.push_back({{d.x, d.y, d.size}, d.score, d.confidence});
    }
    return out;
}

} // namespace facescan::tools
