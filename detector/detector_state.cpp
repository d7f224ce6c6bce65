/*
 * Works out pyramid and list sizes for a frame from its dimensions, and checks that a state's
 * buffers are all present before stages use them.
 */
#include "detector/detector_state.h"

#include <climits>

namespace facescan {

namespace {

// The cast truncates toward zero, so this rounds correctly only for non-negative values.
int32_t roundHalfUp(double value) {
    return static_cast<int32_t>(value + 0.5);
}

} // namespace

void fillLevelTable(PyramidLevel levels[kLevelCount], int32_t width, int32_t height) {
    double w = width;
    double h = height;
    for (int k = 0; k < kLevelCount; ++k) {
        // Only the stored size is rounded; w and h carry the fraction on. From width 640, level 7
        // is 85.43, stored as 85, where chaining rounded widths would give 86.
        levels[k].width = roundHalfUp(w);
        levels[k].height = roundHalfUp(h);
        w *= 0.75;
        h *= 0.75;
    }
}

PyramidLevel capacityLevelSize(int32_t width, int32_t height, int level) {
    PyramidLevel levels[kLevelCount];
    fillLevelTable(levels, width, height);
    return levels[level];
}

PyramidLevel capacityHalfSize(int32_t width, int32_t height, int k) {
    double w = width;
    double h = height;
    for (int i = 0; i < k; ++i) {
        w *= 0.5;
        h *= 0.5;
    }
    return PyramidLevel{roundHalfUp(w), roundHalfUp(h)};
}

int32_t scaledCapacity(int32_t base, int32_t width, int32_t height) {
    const int64_t pixels = int64_t(width) * height;
    const int64_t designed = int64_t(kDefaultCapacityWidth) * kDefaultCapacityHeight;
    if (pixels <= designed) return base;
    // Multiplying before dividing needs 64 bits: 50000 entries at 1280 x 720 pass through
    // 46080000000 to give 150000.
    return static_cast<int32_t>((int64_t(base) * pixels + designed - 1) / designed);
}

bool isLoaded(const DetectorState& state) {
    if (state.candidates == nullptr || state.detections == nullptr) return false;
    for (int k = 0; k < kLevelCount; ++k) {
        if (!state.levelImages[k] || !state.meanImages[k] || !state.invDevImages[k]) return false;
    }
    for (int k = 0; k < kHalfCount; ++k) {
        if (!state.halfImages[k]) return false;
    }
    bool allocated = true;
    // Zero lengths suffice because only the pointers are tested.
    forEachScratchBuffer(state.scratch, ScratchLengths{}, [&](const auto* buffer, int64_t) {
        allocated = allocated && buffer != nullptr;
    });
    return allocated;
}

} // namespace facescan
