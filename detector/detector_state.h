// The detector's one state and the records its stages hand to one another.
//
// Every stage reads and writes the members named here; the model loader fills
// the model members and allocates every buffer once, for the largest frame the
// detector will be given, and the release frees them.  Nothing here grows
// while frames are processed.
#pragma once

#include <cstdint>

namespace facescan {

constexpr int kWindow = 19;                     // window side in pixels
constexpr int kWindowPixels = kWindow * kWindow; // 361 values, row-major
constexpr int kLevelCount = 12;                 // 0.75-scale pyramid levels
constexpr int kHalfCount = 8;                   // half-resolution images
constexpr int kMaxStages = 10;                  // room in the stage table
constexpr int kCandidateCapacity = 50000;       // candidates of a 640 x 480 capacity
constexpr int kDetectionCapacity = 10000;       // detections of a 640 x 480 capacity
constexpr int kDefaultCapacityWidth = 640;
constexpr int kDefaultCapacityHeight = 480;

// The stage schedule: stages 1 and 2 score the first stage's candidates,
// grouping follows, stages 3 to 5 score the grouped windows on their raw
// patches, and stage 6, the last, scores normalised patches.
constexpr int kStagesBeforeGrouping = 2;
constexpr int kLastRawStage = 5;
constexpr int kFinalStage = 6;

// Every Gaussian unit, built-in or loaded, answers exp(kKernelScale * d)
// for its squared distance d.
constexpr double kKernelScale = -0.005;

struct PyramidLevel {
    int32_t width;
    int32_t height;
};

// Each unit's weights in the forms the vector kernels read, made once at
// load: 368 values a unit (23 blocks of 16, 46 of 8), the 7 after the 361
// weights zero, so that no kernel needs a tail for the last few.
constexpr int kWideUnitStride = 368;

// The network stages' weights with sixteen units side by side, for kernels
// that give each unit a lane: unit 16g + i's pixels 4j to 4j + 3 at byte
// ((g x kLaneChunks + j) x 16 + i) x 4, pixels past the window's 361 and
// units past the stage's zeros.
constexpr int kLaneUnits = 16;
constexpr int kLaneChunks = (kWindowPixels + 3) / 4;
constexpr int64_t laneWeightCount(int32_t nhidden) {
    return int64_t(nhidden + kLaneUnits - 1) / kLaneUnits * kLaneChunks * kLaneUnits * 4;
}

// The network stages' weights with four units to a register, for kernels
// that meet one 16-pixel block of a patch, repeated in a register's four
// 128-bit lanes, with the same block of four units at once: the patch is
// read in kQuadBlocks blocks, 22 from its start, then the 16 pixels that
// end it, whose first 7, counted already, meet zeros.  Block b of unit
// 4q + i at byte ((q x kQuadBlocks + b) x 4 + i) x 16; units past the
// stage's are zeros.
constexpr int kQuadUnits = 4;
constexpr int kQuadBlocks = 23;
constexpr int kLastQuadBlockStart = kWindowPixels - 16;
constexpr int64_t quadWeightCount(int32_t nhidden) {
    return int64_t(nhidden + kQuadUnits - 1) / kQuadUnits * kQuadBlocks * kQuadUnits * 16;
}

// One loaded network stage.  The arrays belong to the state's stage table;
// copies passed to the evaluators share them.
struct NetStage {
    int32_t nhidden;
    int8_t* inputWeights;    // nhidden x 361, unit after unit, row-major window order, -127..127
    float* hiddenWeights;    // nhidden output weights
    float bias;              // added to the weighted sum of the units
    float* weightSum;        // per unit, sum of its unquantised weights
    float* weightSquareSum;  // per unit, sum of the squares of its unquantised weights
    float dequantScale;      // weight value of one quantisation step
    int16_t* wideWeights;    // nhidden x kWideUnitStride: inputWeights widened to 16 bits (stages 1 to 5)
    float* scaledWeights;    // nhidden x kWideUnitStride: inputWeights x dequantScale in single precision (the last stage)
    int8_t* laneWeights;     // laneWeightCount(nhidden): inputWeights, sixteen units side by side (stages 1 to 5)
    int8_t* quadWeights;     // quadWeightCount(nhidden): inputWeights, four units' blocks side by side (stages 1 to 5)
};

// A window under examination.  Alive while score > 0 (NaN counts as dead).
struct Candidate {
    int32_t x;           // centre column: level pixels, frame pixels after re-extraction
    int32_t y;           // centre row, same units as x
    int32_t levelOrSize; // level index until re-extraction, window side in frame pixels after
    uint8_t patch[kWindowPixels];
    float mean;
    float invDev;
    float score;
};

struct Detection {
    float x;              // centre column in frame (level-0) pixels
    float y;              // centre row in frame pixels
    float size;           // window side in frame pixels
    float weight;         // sum of member scores as grouping writes it; stale afterwards
    float score;
    int32_t candidateIndex; // member count after grouping, candidate index after the rebuild
    // Highest score among the detections merged into this one by overlap
    // elimination (its own score until then): for ranking, since the merge
    // keeps the surviving entry's score rather than the best of its group.
    float confidence = 0.0f;
};

// Working record of grouping: one live candidate and its touching
// neighbours on the same level.
struct GroupNode {
    int32_t x;
    int32_t y;
    int32_t level;
    int32_t neighbourCount;
    int32_t neighbours[8]; // node indices; two in the node's row and three in each adjacent row suffice
    int32_t label;         // group number, -1 while unlabelled
    int32_t queued;        // 1 while waiting on the labelling stack
    float score;
};

// The window statistics and the first stage cut a frame into at most this
// many slices, runs of consecutive rows of the levels, each with its own
// working rows, so that the slices can run on different threads.
constexpr int kFrameSlices = 8;

// Working rows of one slice are padded past the level's width by this many
// elements, so the vector kernels run whole blocks without tails.
constexpr int64_t kBandPadding = 64;

// Elements in one padded working row for frames up to width pixels across.
constexpr int64_t bandStride(int64_t width) {
    return (width + kBandPadding + 15) / 16 * 16;
}

// The first stage finishes this many rows of centres at a time, so that each
// row correlation it loads serves as many products; it keeps the row
// correlations of the three units for the last kBandRingRows image rows only.
constexpr int kCentreRowsAtOnce = 4;
constexpr int kBandRingRows = kWindow + kCentreRowsAtOnce - 1;

// Floats of one slice's first-stage working rows: the ring of row
// correlations of three units, the three responses of kCentreRowsAtOnce
// rows, one row of scores, one of passing columns and one of pixel pairs
// (both 32-bit), and the padded copy of an image row.
constexpr int64_t firstStageBandFloats(int64_t width) {
    return bandStride(width) * (3 * kBandRingRows + 3 * kCentreRowsAtOnce + 1 + 1 + 1 + 1);
}

// 32-bit words of one slice's window-statistics working rows: rings of the
// 19-pixel row sums and square sums and the running window sums.
constexpr int64_t statisticsBandWords(int64_t width) {
    return bandStride(width) * (2 * kBandRingRows + 2);
}

// One window that passed the first stage, as a slice records it before the
// candidates are written.
struct FirstStageHit {
    int32_t x;
    int32_t y;
    int32_t level;
    float score; // already raised by fb, as the candidate holds it
};

// Working arrays of the per-frame stages, sized once at load for the capacity
// frame so that no frame allocates.
struct ScratchBuffers {
    uint32_t* statisticsBands;   // window statistics: kFrameSlices x statisticsBandWords(width)
    float* firstStageBands;      // first stage: kFrameSlices x firstStageBandFloats(width)
    FirstStageHit* firstStageHits; // first stage: kFrameSlices x candidates, one list per slice
    int32_t* sourceColumns;      // scale pyramid: source column of every output column, one row per level
    GroupNode* groupNodes;       // grouping: one node per candidate
    int32_t* groupStack;         // grouping: labelling stack, one entry per candidate
    int32_t* rowCount;           // grouping: nodes per row, one row of frame rows per level
    int32_t* rowFirst;           // grouping: first node of each row within its level, laid out the same
    uint8_t* removed;            // overlap elimination: one flag per detection
    int32_t* mergeCount;         // overlap elimination: detections averaged into each entry
};

// Lengths of the scratch buffers for one capacity frame.
struct ScratchLengths {
    int64_t pixels;     // of the capacity frame
    int64_t width;
    int64_t height;
    int64_t candidates; // the candidate list's capacity
    int64_t detections; // the detection list's capacity
};

// Every scratch buffer with its length in elements: the one list that
// allocation, release and the loaded check all walk.  visit is called as
// visit(pointer, length) with a reference to each pointer member.
template <typename Buffers, typename Visit>
void forEachScratchBuffer(Buffers& s, const ScratchLengths& n, Visit&& visit) {
    visit(s.statisticsBands, kFrameSlices * statisticsBandWords(n.width));
    visit(s.firstStageBands, kFrameSlices * firstStageBandFloats(n.width));
    visit(s.firstStageHits, kFrameSlices * n.candidates);
    visit(s.sourceColumns, (kLevelCount - 1) * n.width);
    visit(s.groupNodes, n.candidates);
    visit(s.groupStack, n.candidates);
    visit(s.rowCount, kLevelCount * n.height);
    visit(s.rowFirst, kLevelCount * n.height);
    visit(s.removed, n.detections);
    visit(s.mergeCount, n.detections);
}

class WorkerPool;
struct SecondPhase;

struct DetectorState {
    // Model.
    float fb;                      // first-stage threshold
    int32_t nfullstages;           // number of network stages loaded, at most kMaxStages
    NetStage stages[kMaxStages];   // entry k - 1 holds stage k

    // Largest frame the buffers hold, chosen at load.
    int32_t capacityWidth;
    int32_t capacityHeight;

    // Per frame.
    PyramidLevel levels[kLevelCount];
    uint8_t* levelImages[kLevelCount];  // 0.75-scale pyramid; image 0 is the grey frame
    uint8_t* halfImages[kHalfCount];    // half-resolution pyramid; image 0 is a copy of the grey frame
    float* meanImages[kLevelCount];     // window mean at each window centre
    float* invDevImages[kLevelCount];   // inverse window deviation at each centre, -1 when flat

    // The candidate and detection lists hold kCandidateCapacity and
    // kDetectionCapacity entries for a capacity of 640 x 480 or less and
    // grow with the capacity's pixel count beyond it, so that a large frame
    // keeps its coarse levels (its large faces) as a small one does.
    int32_t candidateCapacity;
    int32_t detectionCapacity;
    Candidate* candidates;              // candidateCapacity entries
    int32_t candidateCount;
    int32_t droppedCandidates;          // first-stage windows of this frame beyond candidateCapacity
    Detection* detections;              // detectionCapacity entries
    int32_t detectionCount;
    int32_t droppedGroups;              // groups of this frame that did not fit the detection list

    ScratchBuffers scratch;

    // Threads that share the candidate stages of a frame; null runs them on
    // the calling thread.  Owned by the caller.
    WorkerPool* workers;

    // When set, each frame is also searched shrunk by 0.866 and the two
    // lists merged before drawing (the live programs' --phases 2).  Owned
    // by the caller.
    SecondPhase* secondPhase;
};

// Capacity size of pyramid level k for a capacity frame of width x height:
// each dimension times 0.75^k, rounded half upward, the power formed by
// repeated multiplication in double precision.
PyramidLevel capacityLevelSize(int32_t width, int32_t height, int level);

// Size of half-resolution image k of a capacity frame: width and height
// divided by 2^k, rounded half upward.
PyramidLevel capacityHalfSize(int32_t width, int32_t height, int k);

// Writes the level table of a width x height frame: 12 levels, each dimension
// the previous unrounded value times 0.75 in double precision, rounded half up.
void fillLevelTable(PyramidLevel levels[kLevelCount], int32_t width, int32_t height);

// The list capacities of a capacity frame of width x height: the design's
// count for 640 x 480 or less, scaled by the pixel count beyond it (rounded
// up).
int32_t scaledCapacity(int32_t base, int32_t width, int32_t height);

// A value truncated toward zero to 32 bits, NaN giving 0 and values beyond
// the range saturating, so that a model whose scores overflow cannot turn a
// coordinate into undefined behaviour.  Inline: the re-extraction takes
// 38 of them a patch.
inline int32_t truncateToInt32(double value) {
    if (value != value) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// True when every buffer the stages use has been allocated.
bool isLoaded(const DetectorState& state);

} // namespace facescan
