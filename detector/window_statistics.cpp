#include "detector/window_statistics.h"

#include <cmath>
#include <cstdint>

#include "detector/frame_slices.h"
#include "detector/kernels.h"
#include "detector/worker_pool.h"

namespace facescan {

namespace {

constexpr int kHalf = kWindow / 2;

// One slice's working rows: the 19-pixel sums and square sums of image row
// r in ring slot r % kBandRingRows, and the running window sums.
struct StatisticsRows {
    uint32_t* sums[kBandRingRows];
    uint32_t* squareSums[kBandRingRows];
    uint32_t* windowSums;
    uint32_t* windowSquareSums;
};

// Column 9, the first centre, of every working row starts a cache line,
// so that the vector kernels' blocks from there do not straddle two; the
// shift, under 16 words, comes out of the rows' padding.
StatisticsRows statisticsRows(uint32_t* base, int64_t stride) {
    const uintptr_t centre = reinterpret_cast<uintptr_t>(base + kHalf);
    base += (64 - centre % 64) % 64 / sizeof(uint32_t);
    StatisticsRows rows;
    for (int j = 0; j < kBandRingRows; ++j) {
        rows.sums[j] = base + j * stride;
        rows.squareSums[j] = base + (kBandRingRows + j) * stride;
    }
    rows.windowSums = base + 2 * kBandRingRows * stride;
    rows.windowSquareSums = rows.windowSums + stride;
    return rows;
}

struct LevelStatistics {
    const uint8_t* image;
    int width;
    float* means;
    float* invDevs;
};

void sumImageRow(const LevelStatistics& level, int r, StatisticsRows& rows) {
    const int slot = r % kBandRingRows;
    kernels().windowRowSums(level.image + int64_t(r) * level.width, level.width, rows.sums[slot],
                            rows.squareSums[slot]);
}

void writeOutputs(const LevelStatistics& level, int y, const StatisticsRows& rows) {
    const int64_t at = int64_t(y) * level.width + kHalf;
    kernels().windowOutputs(rows.windowSums + kHalf, rows.windowSquareSums + kHalf, level.width - 2 * kHalf,
                            level.means + at, level.invDevs + at);
}

// The window sums of centre row y from its 19 row sums, and its outputs.
// Integers throughout, so the sums are the same wherever a run starts.
void startLevelRows(const LevelStatistics& level, int y, StatisticsRows& rows) {
    for (int r = y - kHalf; r <= y + kHalf; ++r) sumImageRow(level, r, rows);
    for (int x = kHalf; x <= level.width - kHalf - 1; ++x) {
        uint32_t s = 0;
        uint32_t ss = 0;
        for (int r = y - kHalf; r <= y + kHalf; ++r) {
            s += rows.sums[r % kBandRingRows][x];
            ss += rows.squareSums[r % kBandRingRows][x];
        }
        rows.windowSums[x] = s;
        rows.windowSquareSums[x] = ss;
    }
    writeOutputs(level, y, rows);
}

// Centre rows [yBegin, yEnd), the row before them done: each row's window
// sums from the last by adding the entering row's sums and taking off the
// leaving row's.
void continueLevelRows(const LevelStatistics& level, int yBegin, int yEnd, StatisticsRows& rows) {
    const int first = kHalf;
    const int last = level.width - kHalf - 1;
    for (int y = yBegin; y < yEnd; ++y) {
        sumImageRow(level, y + kHalf, rows);
        const int entering = (y + kHalf) % kBandRingRows;
        const int leaving = (y - kHalf - 1) % kBandRingRows;
        kernels().windowSumsStep(rows.sums[entering] + first, rows.squareSums[entering] + first,
                                 rows.sums[leaving] + first, rows.squareSums[leaving] + first, last - first + 1,
                                 rows.windowSums + first, rows.windowSquareSums + first);
        writeOutputs(level, y, rows);
    }
}

StatisticsRows workingRows(const PyramidLevel levels[kLevelCount], const ScratchBuffers& scratch, int rowsIndex) {
    return statisticsRows(scratch.statisticsBands + rowsIndex * statisticsBandWords(levels[0].width),
                          bandStride(levels[0].width));
}

} // namespace

// S times the single-precision constant 1/361, which is not always the
// correctly rounded S / 361; the later stages rely on exactly this value.
float windowMean(uint32_t sum) {
    return static_cast<float>(sum) * (1.0f / 361.0f);
}

float windowInverseDeviation(uint32_t sum, uint32_t squareSum) {
    // d = 361^2 times the variance; 361 Q and S^2 overflow 32 bits, d does not.
    const int64_t d = int64_t(kWindowPixels) * squareSum - int64_t(sum) * sum;
    if (d <= kFlatLimit) return kFlatWindow;
    return std::sqrt(kSquaredWindowPixels / static_cast<float>(d));
}

// The sums at x = 9 from the first 19 pixels, then each next one by adding
// the entering column and taking off the leaving one.
void windowRowSumsScalar(const uint8_t* p, int width, uint32_t* sums, uint32_t* squareSums) {
    firstWindowRowSums(p, sums, squareSums);
    continueWindowRowSums(p, kHalf, width - kHalf - 1, sums, squareSums);
}

void windowSumsStepScalar(const uint32_t* enteringSums, const uint32_t* enteringSquareSums,
                          const uint32_t* leavingSums, const uint32_t* leavingSquareSums, int count,
                          uint32_t* windowSums, uint32_t* windowSquareSums) {
    for (int x = 0; x < count; ++x) {
        windowSums[x] += enteringSums[x] - leavingSums[x];
        windowSquareSums[x] += enteringSquareSums[x] - leavingSquareSums[x];
    }
}

void windowOutputsScalar(const uint32_t* sums, const uint32_t* squareSums, int count, float* means, float* invDevs) {
    for (int i = 0; i < count; ++i) {
        means[i] = windowMean(sums[i]);
        invDevs[i] = windowInverseDeviation(sums[i], squareSums[i]);
    }
}

void levelWindowStatistics(const PyramidLevel levels[kLevelCount], const uint8_t* const levelImages[kLevelCount],
                           float* const meanImages[kLevelCount], float* const invDevImages[kLevelCount],
                           const ScratchBuffers& scratch, int rowsIndex, int k, int yBegin, int yEnd, bool resume) {
    if (yBegin >= yEnd) return;
    StatisticsRows rows = workingRows(levels, scratch, rowsIndex);
    const LevelStatistics level{levelImages[k], levels[k].width, meanImages[k], invDevImages[k]};
    if (!resume) startLevelRows(level, yBegin++, rows);
    continueLevelRows(level, yBegin, yEnd, rows);
}

namespace {

// The centre rows of one slice of the frame, with working rows number
// rowsIndex.
void sliceWindowStatistics(const PyramidLevel levels[kLevelCount], const uint8_t* const levelImages[kLevelCount],
                           float* const meanImages[kLevelCount], float* const invDevImages[kLevelCount],
                           const ScratchBuffers& scratch, const FrameSlice& slice, int rowsIndex) {
    for (int k = 0; k < kLevelCount; ++k) {
        const LevelRows part = levelRows(levels, slice, k);
        levelWindowStatistics(levels, levelImages, meanImages, invDevImages, scratch, rowsIndex, k, part.yBegin,
                              part.yEnd, false);
    }
}

} // namespace

void computeWindowStatistics(const PyramidLevel levels[kLevelCount], const uint8_t* const levelImages[kLevelCount],
                             float* const meanImages[kLevelCount], float* const invDevImages[kLevelCount],
                             const ScratchBuffers& scratch, WorkerPool* workers) {
    const int sliceCount = frameSliceCount(workers != nullptr ? workers->threads() : 1);
    FrameSlice slices[kFrameSlices];
    planFrameSlices(levels, sliceCount, slices);
    if (workers == nullptr) {
        for (int s = 0; s < sliceCount; ++s)
            sliceWindowStatistics(levels, levelImages, meanImages, invDevImages, scratch, slices[s], s);
        return;
    }
    workers->forEachOnThreads(sliceCount, [&](int32_t s, int t) {
        sliceWindowStatistics(levels, levelImages, meanImages, invDevImages, scratch, slices[s],
                              sliceWorkingRows(workers->threads(), t, s));
    });
}

} // namespace facescan
