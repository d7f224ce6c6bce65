// The second phase: the frame searched once more, shrunk by the square root
// of the pyramid's step, so that its levels fall halfway between the
// first's and a face between two levels is seen at its own size; the two
// lists of detections are merged before they are drawn.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

// The second pass runs on the frame shrunk by this factor in each direction.
constexpr double kSecondPhaseFactor = 0.86602540378443865;

// Detections of the two passes that overlap by this IoU or more are one
// face; the more confident one is kept.
constexpr double kPhaseMergeIoU = 0.3;

// A shrink by at most half covers no more than three input pixels an
// output column: its span's first and the two after it.
constexpr int32_t kShrinkTaps = 3;

// One output row of a shrink, for outWidth columns: the area sums per
// column, and each column's taps (tap k of column x at k * outWidth + x):
// the input columns, found once a frame, their coverage, and one input
// row's pixels there.
struct ShrinkBuffers {
    float* columnSums;
    int32_t* tapColumns;
    double* tapWeights;
    uint8_t* tapPixels;
};

// Working buffers of the second phase, for frames up to the state's
// capacity, obtained once by allocateSecondPhase.  Owned by the caller, who
// hands them to the detector through DetectorState::secondPhase.
struct SecondPhase {
    int32_t capacityWidth;
    int32_t capacityHeight;
    uint8_t* shrunk;        // the shrunk grey frame
    ShrinkBuffers shrink;   // the horizontal shrink's row and taps
    Detection* first;       // the first pass's detections
    uint8_t* firstPatches;  // their patches, 361 bytes each
    Detection* second;      // the second pass's, in the first pass's coordinates
    uint8_t* secondPatches;
    int32_t* order;         // both lists' entries while they are merged
    int32_t listCapacity;   // entries of each list: the state's detection capacity
};

// The size of the second pass's frame for a first pass of width x height:
// each side times kSecondPhaseFactor, rounded to the nearest pixel, at
// least 1.
PyramidLevel secondPhaseSize(int32_t width, int32_t height);

// Obtains the buffers for the state's capacity; false (with nothing held)
// when memory is short.
bool allocateSecondPhase(SecondPhase& phase, const DetectorState& state);
void releaseSecondPhase(SecondPhase& phase);

// Shrinks a grey image by area averaging: each output pixel is the mean of
// the input area it covers, partial pixels weighted by their coverage,
// rounded to the nearest level.  The output is at least half the input's
// width (outWidth * 2 >= width), as the second phase's always is.
void shrinkGrey(const uint8_t* in, int32_t width, int32_t height, uint8_t* out, int32_t outWidth, int32_t outHeight,
                const ShrinkBuffers& buffers);

// IoU of two detections' squares.
double detectionIoU(const Detection& a, const Detection& b);

// Merges two lists of detections in the same coordinates: fills order
// with the entries kept, as indices into the first list followed by the
// second (i < firstCount: first[i], else second[i - firstCount]), highest
// confidence first, ties in that index order, an entry left out when it
// overlaps one already kept by kPhaseMergeIoU or more.  Returns the number
// kept; order has room for both lists.
int32_t mergePhases(const Detection* first, int32_t firstCount, const Detection* second, int32_t secondCount,
                    int32_t* order);

} // namespace facescan
