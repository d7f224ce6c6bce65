// Mean and inverse standard deviation of every 19 x 19 window of every
// pyramid level, so that later stages can normalise a window's response
// without normalising its pixels.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

// Inverse deviation written for a window too flat to normalise.
constexpr float kFlatWindow = -1.0f;

// A window is flat when d = 361 Q - S^2 (361^2 times its variance) is at
// most this; otherwise its inverse deviation is sqrt(361^2 / d).
constexpr int64_t kFlatLimit = 40000000;
constexpr float kSquaredWindowPixels = float(kWindowPixels * kWindowPixels);

// The statistics of one window from its pixel sum S and square sum Q.
float windowMean(uint32_t sum);
float windowInverseDeviation(uint32_t sum, uint32_t squareSum);

// The 19-pixel sums and square sums of one row at x = 9 to width - 10
// (width at least 19); the sums at x cover columns x - 9 to x + 9.
void windowRowSumsScalar(const uint8_t* row, int width, uint32_t* sums, uint32_t* squareSums);

// The row sums at centre 9, from the row's first 19 pixels, where every
// row-sum kernel starts its running sums.
inline void firstWindowRowSums(const uint8_t* row, uint32_t* sums, uint32_t* squareSums) {
    uint32_t s = 0;
    uint32_t ss = 0;
    for (int i = 0; i < kWindow; ++i) {
        s += row[i];
        ss += uint32_t(row[i]) * row[i];
    }
    sums[kWindow / 2] = s;
    squareSums[kWindow / 2] = ss;
}

// The row sums at centres from + 1 to last, each from the one before: the
// entering column added and the leaving one taken off.
inline void continueWindowRowSums(const uint8_t* row, int from, int last, uint32_t* sums, uint32_t* squareSums) {
    constexpr int kHalf = kWindow / 2;
    uint32_t s = sums[from];
    uint32_t ss = squareSums[from];
    for (int x = from + 1; x <= last; ++x) {
        const uint32_t entering = row[x + kHalf];
        const uint32_t leaving = row[x - kHalf - 1];
        s += entering - leaving;
        ss += entering * entering - leaving * leaving;
        sums[x] = s;
        squareSums[x] = ss;
    }
}

// One row down for count columns of centres: the window sums gain the
// entering row's sums and lose the leaving row's, square sums likewise.
void windowSumsStepScalar(const uint32_t* enteringSums, const uint32_t* enteringSquareSums,
                          const uint32_t* leavingSums, const uint32_t* leavingSquareSums, int count,
                          uint32_t* windowSums, uint32_t* windowSquareSums);

// Means and inverse deviations of count consecutive windows.
void windowOutputsScalar(const uint32_t* sums, const uint32_t* squareSums, int count, float* means, float* invDevs);

// For every level at least 19 x 19, writes the mean and inverse deviation of
// each window wholly inside the level at its centre (9 <= x <= w - 10,
// 9 <= y <= h - 10); other entries are left as they were.  The scratch
// arrays must hold the largest level.  With workers the rows are shared
// between its threads in slices; the results are the same.
void computeWindowStatistics(const PyramidLevel levels[kLevelCount], const uint8_t* const levelImages[kLevelCount],
                             float* const meanImages[kLevelCount], float* const invDevImages[kLevelCount],
                             const ScratchBuffers& scratch, WorkerPool* workers = nullptr);

// The same for centre rows [yBegin, yEnd) of level k, with working rows
// number rowsIndex (below kFrameSlices) of the scratch.  With resume the
// call carries on from the last one with those working rows, which ended
// at yBegin on the same level: its row sums and window sums are taken up
// where it left them, so that a scan can have each band of rows' statistics
// written just before it reads them, while they are in the cache.
void levelWindowStatistics(const PyramidLevel levels[kLevelCount], const uint8_t* const levelImages[kLevelCount],
                           float* const meanImages[kLevelCount], float* const invDevImages[kLevelCount],
                           const ScratchBuffers& scratch, int rowsIndex, int k, int yBegin, int yEnd, bool resume);

} // namespace facescan
