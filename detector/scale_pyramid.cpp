#include "detector/scale_pyramid.h"

#include <algorithm>
#include <cstring>

#include "detector/kernels.h"
#include "detector/worker_pool.h"

namespace facescan {

namespace {

// One level's source image and step.
struct LevelSource {
    const uint8_t* image;
    int stride;
    int width;
    int height;
    float step;
};

void fillColumns(const LevelSource& source, int width, int32_t* sourceColumns) {
    for (int x = 0; x < width; ++x) {
        sourceColumns[x] = std::min(static_cast<int32_t>(static_cast<float>(x) * source.step), source.width - 1);
    }
}

// Rows [yBegin, yEnd) of a level from its source columns.
void sampleRows(const LevelSource& source, uint8_t* out, int width, int yBegin, int yEnd,
                const int32_t* sourceColumns) {
    if (source.width <= 0 || source.height <= 0) {
        // An empty level may have no buffer at all, and memset of a null
        // pointer is undefined even for 0 bytes.
        if (width > 0 && yEnd > yBegin) std::memset(out + int64_t(yBegin) * width, 0, size_t(width) * size_t(yEnd - yBegin));
        return;
    }
    // The row coordinate is a running single-precision sum, not y * step; the
    // two can differ in the last digit and so pick different rows.  A band
    // that starts part-way down runs the same sum up to its first row.
    float r = 0.0f;
    for (int y = 0; y < yBegin; ++y) r = r + source.step;
    // The rows go to the sampling kernel a batch at a time, which finds its
    // way through a stretch of columns once for the batch.
    constexpr int kRowBatch = 32;
    const uint8_t* sourceLines[kRowBatch];
    for (int y = yBegin; y < yEnd; y += kRowBatch) {
        const int rows = std::min(kRowBatch, yEnd - y);
        for (int i = 0; i < rows; ++i) {
            const int sourceRow = std::min(static_cast<int>(r), source.height - 1);
            sourceLines[i] = source.image + int64_t(sourceRow) * source.stride;
            r = r + source.step;
        }
        kernels().sampleColumns(sourceLines, rows, source.width, sourceColumns, width, out + int64_t(y) * width, width);
    }
}

// With workers, the levels are cut into bands of rows of about a
// kBandsPerPyramid-th of all the levels' pixels each: level 1 alone is
// nearly half of them, so whole levels would leave the other threads idle.
constexpr int kBandsPerPyramid = 16;
constexpr int kMaxBands = kBandsPerPyramid + kLevelCount;

struct Band {
    int level;
    int yBegin;
    int yEnd;
};

} // namespace

void sampleColumnsScalar(const uint8_t* const* rows, int rowCount, int sourceWidth, const int32_t* columns, int count,
                         uint8_t* out, int64_t outStride) {
    (void)sourceWidth;
    for (int r = 0; r < rowCount; ++r) {
        const uint8_t* row = rows[r];
        uint8_t* line = out + r * outStride;
        for (int x = 0; x < count; ++x) line[x] = row[columns[x]];
    }
}

void buildScalePyramid(const PyramidLevel levels[kLevelCount], uint8_t* const levelImages[kLevelCount],
                       const uint8_t* const halfImages[kHalfCount], int32_t* sourceColumns, WorkerPool* workers) {
    // Each level's source image and step, a running product in single
    // precision as the levels follow one another.
    LevelSource sources[kLevelCount];
    float step = 4.0f / 3.0f;
    int j = 0;
    const int frameWidth = levels[0].width;
    const int frameHeight = levels[0].height;
    for (int level = 1; level < kLevelCount; ++level) {
        const int stride = frameWidth >> j;
        sources[level] = LevelSource{halfImages[j], stride, stride, frameHeight >> j, step};
        step = step / 0.75f;
        if (step >= 2.0f) {
            step = step * 0.5f;
            ++j;
        }
    }
    if (workers == nullptr) {
        for (int level = 1; level < kLevelCount; ++level) {
            fillColumns(sources[level], levels[level].width, sourceColumns);
            sampleRows(sources[level], levelImages[level], levels[level].width, 0, levels[level].height,
                       sourceColumns);
        }
        return;
    }
    // Every level's columns first, one row each, which the bands then share.
    const int64_t columnsPerLevel = std::max(levels[1].width, 1);
    int64_t pixels = 0;
    for (int level = 1; level < kLevelCount; ++level) {
        fillColumns(sources[level], levels[level].width, sourceColumns + (level - 1) * columnsPerLevel);
        pixels += int64_t(levels[level].width) * levels[level].height;
    }
    Band bands[kMaxBands];
    int bandCount = 0;
    const int64_t bandPixels = std::max<int64_t>(1, (pixels + kBandsPerPyramid - 1) / kBandsPerPyramid);
    for (int level = 1; level < kLevelCount; ++level) {
        const int height = levels[level].height;
        const int64_t levelPixels = int64_t(levels[level].width) * height;
        const int n = int(std::clamp<int64_t>((levelPixels + bandPixels - 1) / bandPixels, 1, std::max(height, 1)));
        for (int b = 0; b < n; ++b) bands[bandCount++] = Band{level, height * b / n, height * (b + 1) / n};
    }
    workers->forEach(bandCount, [&](int32_t i) {
        const Band& band = bands[i];
        sampleRows(sources[band.level], levelImages[band.level], levels[band.level].width, band.yBegin, band.yEnd,
                   sourceColumns + (band.level - 1) * columnsPerLevel);
    });
}

} // namespace facescan
