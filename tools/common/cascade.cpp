#include "tools/common/cascade.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "detector/final_stage.h"
#include "detector/first_stage.h"
#include "detector/grouping.h"
#include "detector/half_pyramid.h"
#include "detector/network_stage.h"
#include "detector/overlap_elimination.h"
#include "detector/patch_normalisation.h"
#include "detector/reextraction.h"
#include "detector/scale_pyramid.h"
#include "detector/window_statistics.h"

namespace facescan::tools {

void preparePyramids(DetectorState& state, const GreyImage& grey) {
    const size_t n = size_t(grey.width) * size_t(grey.height);
    std::memcpy(state.levelImages[0], grey.pixels.data(), n);
    std::memcpy(state.halfImages[0], grey.pixels.data(), n);
    fillLevelTable(state.levels, grey.width, grey.height);
    buildHalfPyramid(grey.width, grey.height, state.halfImages);
    buildScalePyramid(state.levels, state.levelImages, state.halfImages, state.scratch.sourceColumns);
    computeWindowStatistics(state.levels, state.levelImages, state.meanImages, state.invDevImages, state.scratch);
}

int32_t runCascadeTo(DetectorState& state, const GreyImage& grey, CascadePoint point) {
    if (grey.width <= 0 || grey.height <= 0 || grey.width > state.capacityWidth || grey.height > state.capacityHeight) {
        state.candidateCount = 0;
        return -1;
    }
    preparePyramids(state, grey);
    scanFirstStage(state.levels, state.levelImages, state.meanImages, state.invDevImages, state.candidates, state.candidateCapacity,
                   state.candidateCount, state.droppedCandidates, state.fb, state.scratch);
    const int32_t firstStageCount = state.candidateCount;
    const int target = static_cast<int>(point);
    if (target >= 1) evaluateStage(state.candidates, state.candidateCount, state.stages[0]);
    if (target >= 2) {
        evaluateStage(state.candidates, state.candidateCount, state.stages[1]);
        groupCandidates(state.candidates, state.candidateCount, state.detections, state.detectionCapacity, state.detectionCount, grey.height,
                        state.droppedGroups, state.scratch);
        reextractPatches(state.detections, state.detectionCount, state.candidates, state.candidateCount,
                         state.halfImages, grey.width, grey.height);
    }
    for (int k = 3; k <= 5 && k <= target; ++k) evaluateStage(state.candidates, state.candidateCount, state.stages[k - 1]);
    if (target >= 5) normalisePatches(state.candidates, state.candidateCount);
    return firstStageCount;
}

Window candidateWindow(const Candidate& candidate, CascadePoint point) {
    if (point >= CascadePoint::afterGrouping) {
        return {float(candidate.x), float(candidate.y), float(candidate.levelOrSize)};
    }
    float scale[kLevelCount];
    fillLevelScale(scale);
    const float s = scale[candidate.levelOrSize];
    return {float(candidate.x) * s, float(candidate.y) * s, s * 19.0f};
}

std::vector<FinalCandidate> finalCandidates(DetectorState& state) {
    std::vector<FinalCandidate> out;
    NetStage unbiased = state.stages[5];
    unbiased.bias = 0.0f;
    for (int32_t i = 0; i < state.candidateCount; ++i) {
        Candidate copy = state.candidates[i];
        if (!(copy.score > 0.0f)) continue;
        // With a zero bias the stage leaves exactly its sum in the score.
        evaluateFinalStage(&copy, 1, unbiased);
        out.push_back({copy.x, copy.y, copy.levelOrSize, copy.score});
    }
    return out;
}

float shiftedBias(const DetectorState& state, double offset) {
    return static_cast<float>(double(state.stages[5].bias) + offset);
}

std::vector<ScoredWindow> detectionsAtBias(const std::vector<FinalCandidate>& candidates, float bias, int32_t capacity) {
    std::vector<Detection> detections;
    for (size_t i = 0; i < candidates.size() && detections.size() < size_t(capacity); ++i) {
        const float score = candidates[i].sum + bias;
        if (!(score > 0.0f)) continue;
        detections.push_back({float(candidates[i].x), float(candidates[i].y), float(candidates[i].size), 0.0f, score,
                              int32_t(i), score});
    }
    int32_t count = int32_t(detections.size());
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
