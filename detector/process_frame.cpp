#include "detector/process_frame.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "detector/final_stage.h"
#include "detector/first_stage.h"
#include "detector/grey_conversion.h"
#include "detector/grouping.h"
#include "detector/half_pyramid.h"
#include "detector/network_stage.h"
#include "detector/overlap_elimination.h"
#include "detector/overlay_drawing.h"
#include "detector/patch_normalisation.h"
#include "detector/reextraction.h"
#include "detector/scale_pyramid.h"
#include "detector/second_phase.h"
#include "detector/window_statistics.h"
#include "detector/worker_pool.h"

namespace facescan {

namespace {

int32_t liveCount(const Candidate* candidates, int32_t count) {
    int32_t live = 0;
    for (int32_t i = 0; i < count; ++i) live += candidates[i].score > 0.0f;
    return live;
}

// The stage with the user's bias: 0.1 a unit, formed in double precision and
// rounded once.  The table entry itself is never changed.
NetStage withUserBias(NetStage stage, int userBias) {
    stage.bias = static_cast<float>(double(stage.bias) + double(userBias) * 0.1);
    return stage;
}

// At most this many runs of candidates a stage is split into.
constexpr int32_t kMaxRuns = 256;

// Live candidates a run of a short list holds a multiple of: the stages
// score them in blocks of eight, and a run that ends inside a block leaves
// part of a block's work undone.
constexpr int32_t kRunBlock = 8;

// A list this many times the thread count or longer is cut into equal runs
// of candidates; it has live candidates enough all along.
constexpr int32_t kLongListPerThread = 8 * 256;

// Cuts a short list into runs of about equal numbers of live candidates,
// whole blocks of them: after grouping the list is a few hundred groups,
// and the few that survive the later stages gather in a part of it, so
// runs of equal length would leave most threads idle.  starts[r] is run
// r's first candidate, starts[runs] the list's end; returns runs.
int32_t liveRuns(const Candidate* candidates, int32_t count, int32_t maxRuns, int32_t* starts) {
    int32_t live = 0;
    for (int32_t c = 0; c < count; ++c) live += candidates[c].score > 0.0f;
    const int32_t blocks = (live + kRunBlock - 1) / kRunBlock;
    const int32_t runs = std::max<int32_t>(1, std::min(maxRuns, blocks));
    starts[0] = 0;
    int32_t r = 1;
    live = 0;
    for (int32_t c = 0; c < count && r < runs; ++c) {
        if (!(candidates[c].score > 0.0f)) continue;
        if (live == kRunBlock * int32_t(int64_t(blocks) * r / runs)) starts[r++] = c;
        ++live;
    }
    for (; r <= runs; ++r) starts[r] = count;
    return runs;
}

// A candidate stage over the whole list, split between the state's workers
// when it has any.  Runs are handed out as threads come free; each scores
// its own candidates, so the bits do not depend on the cut.
// With live given, it is set to the live candidates after the stage, each
// run counting its own as it ends.
template <typename Stage>
void overCandidates(DetectorState& state, Stage stage, int32_t* live = nullptr) {
    if (state.workers == nullptr) {
        stage(state.candidates, state.candidateCount);
        if (live) *live = liveCount(state.candidates, state.candidateCount);
        return;
    }
    Candidate* candidates = state.candidates;
    const int32_t count = state.candidateCount;
    const int32_t threads = state.workers->threads();
    const int32_t maxRuns = std::min(threads * 8, kMaxRuns);
    int32_t starts[kMaxRuns + 1];
    int32_t runs;
    if (count / threads >= kLongListPerThread) {
        runs = std::min(maxRuns, count / 256);
        for (int32_t i = 0; i <= runs; ++i) starts[i] = int32_t(int64_t(count) * i / runs);
    } else {
        runs = liveRuns(candidates, count, maxRuns, starts);
    }
    int32_t runLive[kMaxRuns];
    state.workers->forEach(runs, [&](int32_t i) {
        stage(candidates + starts[i], starts[i + 1] - starts[i]);
        if (live) runLive[i] = liveCount(candidates + starts[i], starts[i + 1] - starts[i]);
    });
    if (live) {
        *live = 0;
        for (int32_t i = 0; i < runs; ++i) *live += runLive[i];
    }
}

void runStage(DetectorState& state, const NetStage& stage, int32_t* live = nullptr) {
    overCandidates(state, [&](Candidate* c, int32_t n) { evaluateStage(c, n, stage); }, live);
}

// The grey frame in level 0, in bands of rows split between the workers
// when there are any: frame rows [a, b) are grey pixels n - b w to n - a w.
void convertFrame(DetectorState& state, const uint8_t* frame, int width, int height) {
    uint8_t* grey = state.levelImages[0];
    auto rows = [&](int32_t begin, int32_t end) {
        convertToGrey(frame + int64_t(begin) * width * 3, width, end - begin,
                      grey + int64_t(height - end) * width);
    };
    if (state.workers == nullptr) {
        rows(0, height);
        return;
    }
    state.workers->forRanges(height, rows);
}

// The level table and both pyramids of the grey image in level 0.
void buildPyramids(DetectorState& state, int width, int height) {
    std::memcpy(state.halfImages[0], state.levelImages[0], size_t(width) * size_t(height));
    fillLevelTable(state.levels, width, height);
    buildHalfPyramid(width, height, state.halfImages, state.workers);
    buildScalePyramid(state.levels, state.levelImages, state.halfImages, state.scratch.sourceColumns, state.workers);
}

FrameStep stageStep(int32_t k) {
    return k <= kStagesBeforeGrouping ? FrameStep(int(FrameStep::stage1) + k - 1)
                                      : FrameStep(int(FrameStep::stage3) + k - kStagesBeforeGrouping - 1);
}

// How many of the stages before grouping run up to step last: stage 1
// whatever the model holds (an empty entry rejects everything), stage 2
// when the model has it.
int32_t stagesBeforeGrouping(const DetectorState& state, FrameStep last) {
    int32_t stages = 0;
    for (int32_t k = 1; k <= kStagesBeforeGrouping && stageStep(k) <= last; ++k) {
        if (k > 1 && k > state.nfullstages) break;
        stages = k;
    }
    return stages;
}

// The window statistics and the first stage, one task a slice, and the
// stages before grouping on each run of candidates as soon as it is
// written, while its patches are in the cache of the thread that wrote
// them: each candidate is scored on its own, so the bits are those of
// stage after stage over the whole list.
void scanLevels(DetectorState& state, FrameStep last, FrameTrace* trace) {
    const int32_t stages = stagesBeforeGrouping(state, last);
    std::atomic<int32_t> live[kStagesBeforeGrouping] = {};
    auto scoreStages = [&](Candidate* candidates, int32_t count) {
        for (int32_t k = 1; k <= stages; ++k) {
            evaluateStage(candidates, count, state.stages[k - 1]);
            if (trace) live[k - 1].fetch_add(liveCount(candidates, count), std::memory_order_relaxed);
        }
    };
    const CandidateRunWork scoreRun = scoreStages;
    computeStatisticsAndScan(state.levels, state.levelImages, state.meanImages, state.invDevImages, state.candidates,
                             state.candidateCapacity, state.candidateCount, state.droppedCandidates, state.fb,
                             state.scratch, state.workers, stages > 0 ? &scoreRun : nullptr);
    if (trace) {
        trace->firstStage = state.candidateCount;
        trace->droppedCandidates = state.droppedCandidates;
        for (int32_t k = 1; k <= stages; ++k) trace->afterStage[k - 1] = live[k - 1].load(std::memory_order_relaxed);
    }
}

void groupAndReextract(DetectorState& state, int width, int height, FrameTrace* trace) {
    const int32_t groups = groupCandidates(state.candidates, state.candidateCount, state.detections,
                                           state.detectionCapacity, state.detectionCount, height, state.droppedGroups,
                                           state.scratch, state.workers);
    // Each group's patch is sampled on its own, so runs of groups can go to
    // different threads: a few hundred groups, sixteen or more to a run, a
    // few runs a thread so that they even out.
    auto reextract = [&](int32_t begin, int32_t end) {
        int32_t written = 0;
        reextractPatches(state.detections + begin, end - begin, state.candidates + begin, written, state.halfImages,
                         width, height);
    };
    const int32_t count = state.detectionCount;
    if (state.workers == nullptr) {
        reextract(0, count);
    } else {
        const int32_t runs = std::min<int32_t>(state.workers->threads() * 4, std::max<int32_t>(1, count / 16));
        state.workers->forEach(runs, [&](int32_t i) {
            reextract(int32_t(int64_t(count) * i / runs), int32_t(int64_t(count) * (i + 1) / runs));
        });
    }
    state.candidateCount = count;
    if (trace) {
        trace->groups = groups;
        trace->droppedGroups = state.droppedGroups;
    }
}

// Stages 3 to 6 by the model's stage count, up to step last; the last one
// the model has gets the user bias (none when the model has fewer than 4
// stages).  The last stage normalises the patches block by block as it
// scores them; a stop at the normalisation normalises them all.
void runStagesAfterGrouping(DetectorState& state, int userBias, FrameStep last, FrameTrace* trace) {
    const int32_t n = state.nfullstages;
    const int32_t lastStage = std::min(n, kFinalStage);
    for (int32_t k = kStagesBeforeGrouping + 1; k <= std::min(n, kLastRawStage) && stageStep(k) <= last; ++k) {
        const NetStage& stage = state.stages[k - 1];
        runStage(state, k == lastStage && k >= 4 ? withUserBias(stage, userBias) : stage,
                 trace ? &trace->afterStage[k - 1] : nullptr);
    }
    if (last == FrameStep::normalisation) {
        overCandidates(state, [&](Candidate* c, int32_t count) { normalisePatches(c, count); });
    } else if (last >= FrameStep::finalStage && n >= kFinalStage) {
        const NetStage finalStage = withUserBias(state.stages[kFinalStage - 1], userBias);
        overCandidates(
            state,
            [&](Candidate* c, int32_t count) {
                normalisePatches(c, count);
                evaluateFinalStage(c, count, finalStage);
            },
            trace ? &trace->afterStage[kFinalStage - 1] : nullptr);
    }
}

void rebuildDetections(DetectorState& state) {
    int32_t count = 0;
    for (int32_t i = 0; i < state.candidateCount && count < state.detectionCapacity; ++i) {
        const Candidate& candidate = state.candidates[i];
        if (!(candidate.score > 0.0f)) continue;
        Detection& detection = state.detections[count++];
        detection.x = static_cast<float>(candidate.x);
        detection.y = static_cast<float>(candidate.y);
        detection.size = static_cast<float>(candidate.levelOrSize);
        detection.score = candidate.score;
        // No longer the member count: the candidate whose patch the
        // thumbnail strip shows.
        detection.candidateIndex = i;
        detection.confidence = candidate.score;
    }
    state.detectionCount = count;
}

void drawDetections(const DetectorState& state, uint8_t* frame, int width, int height) {
    for (int32_t i = 0; i < state.detectionCount; ++i) {
        int cx, cy, r;
        if (boxPlacement(state.detections[i], width, height, cx, cy, r)) drawBox(frame, width, height, cx, cy, r);
    }
    drawThumbnails(frame, width, height, state.candidates, state.detections, state.detectionCount);
}

// Saves the state's detections, each with the patch of its candidate.
void keepDetections(const DetectorState& state, Detection* detections, uint8_t* patches) {
    for (int32_t i = 0; i < state.detectionCount; ++i) {
        detections[i] = state.detections[i];
        std::memcpy(patches + size_t(i) * kWindowPixels, state.candidates[state.detections[i].candidateIndex].patch,
                    kWindowPixels);
    }
}

// The frame searched once more, shrunk, and the two lists merged into the
// state's detections, each patch moved to the candidate of the same index
// for the thumbnails.
void searchSecondPhase(DetectorState& state, SecondPhase& phase, int width, int height, int userBias) {
    const int32_t firstCount = state.detectionCount;
    keepDetections(state, phase.first, phase.firstPatches);
    const PyramidLevel size = secondPhaseSize(width, height);
    shrinkGrey(state.levelImages[0], width, height, phase.shrunk, size.width, size.height, phase.shrink);
    std::memcpy(state.levelImages[0], phase.shrunk, size_t(size.width) * size_t(size.height));
    detectGrey(state, size.width, size.height, FrameStep::overlaps, userBias);
    // Pixel centres map as (x + 0.5) times the scale, minus 0.5.
    const double sx = double(width) / size.width;
    const double sy = double(height) / size.height;
    const int32_t secondCount = state.detectionCount;
    keepDetections(state, phase.second, phase.secondPatches);
    for (int32_t i = 0; i < secondCount; ++i) {
        Detection& d = phase.second[i];
        d.x = static_cast<float>((double(d.x) + 0.5) * sx - 0.5);
        d.y = static_cast<float>((double(d.y) + 0.5) * sy - 0.5);
        d.size = static_cast<float>(double(d.size) * std::sqrt(sx * sy));
    }
    const int32_t kept =
        std::min(mergePhases(phase.first, firstCount, phase.second, secondCount, phase.order), state.detectionCapacity);
    for (int32_t k = 0; k < kept; ++k) {
        const int32_t i = phase.order[k];
        const bool fromFirst = i < firstCount;
        state.detections[k] = fromFirst ? phase.first[i] : phase.second[i - firstCount];
        state.detections[k].candidateIndex = k;
        const uint8_t* patch = (fromFirst ? phase.firstPatches + size_t(i) * kWindowPixels
                                          : phase.secondPatches + size_t(i - firstCount) * kWindowPixels);
        std::memcpy(state.candidates[k].patch, patch, kWindowPixels);
    }
    state.detectionCount = kept;
}

} // namespace

bool boxPlacement(const Detection& d, int width, int height, int& cx, int& cy, int& r) {
    const int m = truncateToInt32(double(d.size) * 0.51 + 0.5);
    cx = truncateToInt32(double(d.x) + 0.5);
    cy = truncateToInt32(double(d.y) + 0.5);
    r = truncateToInt32(double(d.size) * 0.5 + 0.5);
    return d.size >= 10.0f && cx >= m && cx < width - m && cy >= m && cy < height - m;
}

int32_t detectGrey(DetectorState& state, int width, int height, FrameStep last, int userBias, FrameTrace* trace) {
    buildPyramids(state, width, height);
    if (last == FrameStep::pyramids) return 0;
    if (last == FrameStep::statistics) {
        computeWindowStatistics(state.levels, state.levelImages, state.meanImages, state.invDevImages, state.scratch,
                                state.workers);
        return 0;
    }
    scanLevels(state, last, trace);
    const int32_t firstStageCount = state.candidateCount;
    if (last < FrameStep::grouping) return firstStageCount;
    groupAndReextract(state, width, height, trace);
    if (last == FrameStep::grouping) return firstStageCount;
    runStagesAfterGrouping(state, userBias, last, trace);
    if (last < FrameStep::finalStage) return firstStageCount;
    rebuildDetections(state);
    if (trace) trace->beforeOverlaps = state.detectionCount;
    if (last == FrameStep::finalStage) return firstStageCount;
    eliminateOverlaps(state.detections, state.detectionCount, state.scratch.removed, state.scratch.mergeCount);
    if (trace) trace->detections = state.detectionCount;
    return firstStageCount;
}

const char* frameStatusText(FrameStatus status) {
    switch (status) {
    case FrameStatus::ok: return "ok";
    case FrameStatus::notLoaded: return "the detector has no model loaded";
    case FrameStatus::tooLarge: return "the frame is larger than the detector's capacity";
    case FrameStatus::badSize: return "the frame's width or height is not positive";
    }
    return "unknown status";
}

FrameStatus processFrame(DetectorState& state, uint8_t* frame, int width, int height, int& firstStageCount,
                         int userBias, FrameTrace* trace) {
    firstStageCount = 0;
    if (!isLoaded(state)) return FrameStatus::notLoaded;
    if (width <= 0 || height <= 0) return FrameStatus::badSize;
    if (width > state.capacityWidth || height > state.capacityHeight) return FrameStatus::tooLarge;
    if (trace) *trace = FrameTrace{0, 0, {-1, -1, -1, -1, -1, -1}, 0, 0, 0, 0};

    convertFrame(state, frame, width, height);
    firstStageCount = detectGrey(state, width, height, FrameStep::overlaps, userBias, trace);
    if (state.secondPhase != nullptr) searchSecondPhase(state, *state.secondPhase, width, height, userBias);
    drawDetections(state, frame, width, height);
    return FrameStatus::ok;
}

} // namespace facescan
