#include "detector/scale_pyramid.h"

#include <algorithm>
#include <cstring>

#include "detector/worker_pool.h"

namespace facescan {

namespace {

void sampleLevel(const uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight, float step,
                 uint8_t* out, int width, int height, int32_t* sourceColumns) {
    if (sourceWidth <= 0 || sourceHeight <= 0) {
        // An empty level may have no buffer at all, and memset of a null
        // pointer is undefined even for 0 bytes.
        if (width > 0 && height > 0) std::memset(out, 0, size_t(width) * size_t(height));
        return;
    }
    for (int x = 0; x < width; ++x) {
        sourceColumns[x] = std::min(static_cast<int32_t>(static_cast<float>(x) * step), sourceWidth - 1);
    }
    // The row coordinate is a running single-precision sum, not y * step; the
    // two can differ in the last digit and so pick different rows.
    float r = 0.0f;
    for (int y = 0; y < height; ++y) {
        const int sourceRow = std::min(static_cast<int>(r), sourceHeight - 1);
        const uint8_t* sourceLine = source + int64_t(sourceRow) * sourceStride;
        uint8_t* line = out + int64_t(y) * width;
        for (int x = 0; x < width; ++x) line[x] = sourceLine[sourceColumns[x]];
        r = r + step;
    }
}

} // namespace

void buildScalePyramid(const PyramidLevel levels[kLevelCount], uint8_t* const levelImages[kLevelCount],
                       const uint8_t* const halfImages[kHalfCount], int32_t* sourceColumns, WorkerPool* workers) {
    // Each level's source image and step, a running product in single
    // precision as the levels follow one another.
    int sources[kLevelCount];
    float steps[kLevelCount];
    float step = 4.0f / 3.0f;
    int j = 0;
    for (int level = 1; level < kLevelCount; ++level) {
        sources[level] = j;
        steps[level] = step;
        step = step / 0.75f;
        if (step >= 2.0f) {
            step = step * 0.5f;
            ++j;
        }
    }
    const int frameWidth = levels[0].width;
    const int frameHeight = levels[0].height;
    const int64_t columnsPerLevel = workers != nullptr ? std::max(levels[1].width, 1) : 0;
    auto sample = [&](int32_t level) {
        const int source = sources[level];
        const int stride = frameWidth >> source;
        sampleLevel(halfImages[source], stride, stride, frameHeight >> source, steps[level], levelImages[level],
                    levels[level].width, levels[level].height, sourceColumns + (level - 1) * columnsPerLevel);
    };
    if (workers == nullptr) {
        for (int level = 1; level < kLevelCount; ++level) sample(level);
        return;
    }
    workers->forEach(kLevelCount - 1, [&](int32_t i) { sample(i + 1); });
}

} // namespace facescan
