#include "detector/window_statistics.h"

#include <cmath>

#include "detector/kernels.h"

namespace facescan {

namespace {

constexpr int kHalf = kWindow / 2;

// The horizontal sums at (x, y) cover columns x - 9 to x + 9 of row y.
void sumRows(const uint8_t* image, const uint16_t* squares, int width, int height, uint16_t* rowSums,
             uint32_t* rowSquareSums) {
    for (int y = 0; y < height; ++y) {
        const uint8_t* p = image + int64_t(y) * width;
        const uint16_t* q = squares + int64_t(y) * width;
        uint16_t* sums = rowSums + int64_t(y) * width;
        uint32_t* squareSums = rowSquareSums + int64_t(y) * width;
        unsigned s = 0;
        uint32_t ss = 0;
        for (int i = 0; i < kWindow; ++i) {
            s += p[i];
            ss += q[i];
        }
        sums[kHalf] = static_cast<uint16_t>(s);
        squareSums[kHalf] = ss;
        for (int x = kHalf + 1; x <= width - kHalf - 1; ++x) {
            s += p[x + kHalf];
            s -= p[x - kHalf - 1];
            ss += q[x + kHalf];
            ss -= q[x - kHalf - 1];
            sums[x] = static_cast<uint16_t>(s);
            squareSums[x] = ss;
        }
    }
}

void writeOutputs(int y, int width, const uint32_t* columnSums, const uint32_t* columnSquareSums, float* means,
                  float* invDevs) {
    const int64_t row = int64_t(y) * width + kHalf;
    kernels().windowOutputs(columnSums + kHalf, columnSquareSums + kHalf, width - 2 * kHalf, means + row,
                            invDevs + row);
}

void sumColumns(const uint16_t* rowSums, const uint32_t* rowSquareSums, int width, int height, uint32_t* columnSums,
                uint32_t* columnSquareSums, float* means, float* invDevs) {
    for (int x = kHalf; x <= width - kHalf - 1; ++x) {
        uint32_t s = 0;
        uint32_t ss = 0;
        for (int r = 0; r < kWindow; ++r) {
            s += rowSums[int64_t(r) * width + x];
            ss += rowSquareSums[int64_t(r) * width + x];
        }
        columnSums[x] = s;
        columnSquareSums[x] = ss;
    }
    writeOutputs(kHalf, width, columnSums, columnSquareSums, means, invDevs);
    for (int y = kHalf + 1; y <= height - kHalf - 1; ++y) {
        const int64_t entering = int64_t(y + kHalf) * width;
        const int64_t leaving = int64_t(y - kHalf - 1) * width;
        for (int x = kHalf; x <= width - kHalf - 1; ++x) {
            columnSums[x] = columnSums[x] + rowSums[entering + x] - rowSums[leaving + x];
            columnSquareSums[x] = columnSquareSums[x] + rowSquareSums[entering + x] - rowSquareSums[leaving + x];
        }
        writeOutputs(y, width, columnSums, columnSquareSums, means, invDevs);
    }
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

void windowOutputsScalar(const uint32_t* sums, const uint32_t* squareSums, int count, float* means, float* invDevs) {
    for (int i = 0; i < count; ++i) {
        means[i] = windowMean(sums[i]);
        invDevs[i] = windowInverseDeviation(sums[i], squareSums[i]);
    }
}

void computeWindowStatistics(const PyramidLevel levels[kLevelCount], const uint8_t* const levelImages[kLevelCount],
                             float* const meanImages[kLevelCount], float* const invDevImages[kLevelCount],
                             const ScratchBuffers& scratch) {
    for (int k = 0; k < kLevelCount; ++k) {
        const int width = levels[k].width;
        const int height = levels[k].height;
        if (width < kWindow || height < kWindow) continue;
        const uint8_t* image = levelImages[k];
        const int64_t pixels = int64_t(width) * height;
        for (int64_t i = 0; i < pixels; ++i) scratch.pixelSquares[i] = static_cast<uint16_t>(image[i] * image[i]);
        sumRows(image, scratch.pixelSquares, width, height, scratch.rowSums, scratch.rowSquareSums);
        sumColumns(scratch.rowSums, scratch.rowSquareSums, width, height, scratch.columnSums, scratch.columnSquareSums,
                   meanImages[k], invDevImages[k]);
    }
}

} // namespace facescan
