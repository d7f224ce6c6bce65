#include "detector/second_phase.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "detector/kernels.h"

namespace facescan {

// Each side is at least 1, because shrinkGrey and the mapping back to frame pixels divide by it.
PyramidLevel secondPhaseSize(int32_t width, int32_t height) {
    return PyramidLevel{std::max(1, int32_t(std::lround(width * kSecondPhaseFactor))),
                        std::max(1, int32_t(std::lround(height * kSecondPhaseFactor)))};
}

bool allocateSecondPhase(SecondPhase& phase, const DetectorState& state) {
    phase = SecondPhase{};
    const PyramidLevel size = secondPhaseSize(state.capacityWidth, state.capacityHeight);
    const int32_t list = state.detectionCapacity;
    phase.capacityWidth = state.capacityWidth;
    phase.capacityHeight = state.capacityHeight;
    phase.listCapacity = list;
    phase.shrunk = new (std::nothrow) uint8_t[size_t(size.width) * size_t(size.height)];
    const size_t taps = kShrinkTaps * size_t(size.width);
    phase.shrink = ShrinkBuffers{new (std::nothrow) float[size_t(size.width)], new (std::nothrow) int32_t[taps],
                                 new (std::nothrow) double[taps], new (std::nothrow) uint8_t[taps]};
    phase.first = new (std::nothrow) Detection[size_t(list)];
    phase.firstPatches = new (std::nothrow) uint8_t[size_t(list) * kWindowPixels];
    phase.second = new (std::nothrow) Detection[size_t(list)];
    phase.secondPatches = new (std::nothrow) uint8_t[size_t(list) * kWindowPixels];
    phase.order = new (std::nothrow) int32_t[2 * size_t(list)];
    const ShrinkBuffers& shrink = phase.shrink;
    if (phase.shrunk && shrink.columnSums && shrink.tapColumns && shrink.tapWeights && shrink.tapPixels && phase.first &&
        phase.firstPatches && phase.second && phase.secondPatches && phase.order)
        return true;
    releaseSecondPhase(phase);
    return false;
}

void releaseSecondPhase(SecondPhase& phase) {
    delete[] phase.shrunk;
    delete[] phase.shrink.columnSums;
    delete[] phase.shrink.tapColumns;
    delete[] phase.shrink.tapWeights;
    delete[] phase.shrink.tapPixels;
    delete[] phase.first;
    delete[] phase.firstPatches;
    delete[] phase.second;
    delete[] phase.secondPatches;
    delete[] phase.order;
    phase = SecondPhase{};
}

namespace {

// The input pixels [begin, end) that output pixel i of a shrink by step
// covers, with the coverage of the first and last.
struct Span {
    int32_t begin;
    int32_t end;
    double firstWeight;
    double lastWeight;
};

// Shrinking 3 pixels to 2 gives step 1.5: output 0 covers pixels 0 and 1 with weights 1 and 0.5,
// output 1 covers pixels 1 and 2 with 0.5 and 1.
Span spanOf(int32_t i, double step, int32_t size) {
    const double from = i * step;
    const double to = std::min(double(size), (i + 1) * step);
    Span s{int32_t(from), std::min(size, int32_t(std::ceil(to))), 0.0, 0.0};
    // When the span ends inside its first pixel, the weight is to - from, and lastWeight takes the
    // same value.
    s.firstWeight = std::min(to, double(s.begin + 1)) - from;
    s.lastWeight = s.end - 1 > s.begin ? to - double(s.end - 1) : s.firstWeight;
    return s;
}

double weightAt(const Span& s, int32_t x) {
    if (x == s.begin) return s.firstWeight;
    if (x == s.end - 1) return s.lastWeight;
    return 1.0;
}

// A column's span as taps from its first pixel, the ones past its end
// weighted 0 and moved back onto the row's last pixel, so nothing past the
// row is read.  Adding 0 times a pixel to the non-negative sum leaves its
// bits as they were, so the taps sum what the span does.
void findTaps(int32_t width, int32_t outWidth, const ShrinkBuffers& buffers) {
    const double step = double(width) / outWidth;
    for (int32_t ox = 0; ox < outWidth; ++ox) {
        const Span s = spanOf(ox, step, width);
        for (int32_t k = 0; k < kShrinkTaps; ++k) {
            const int32_t x = s.begin + k;
            buffers.tapColumns[k * outWidth + ox] = std::min(x, width - 1);
            buffers.tapWeights[k * outWidth + ox] = x < s.end ? weightAt(s, x) : 0.0;
        }
    }
}

// One input row's share of an output row: each column's taps weighted,
// summed in pixel order, times the row's own weight.  The taps' pixels are
// picked out first, so that the sums run over plain arrays.
void addShrunkRow(const uint8_t* row, int32_t width, int32_t outWidth, double wy, const ShrinkBuffers& buffers) {
    for (int32_t k = 0; k < kShrinkTaps; ++k)
        kernels().sampleColumns(&row, 1, width, buffers.tapColumns + k * outWidth, outWidth,
                                buffers.tapPixels + k * outWidth, outWidth);
    const double* w0 = buffers.tapWeights;
    const double* w1 = w0 + outWidth;
    const double* w2 = w1 + outWidth;
    const uint8_t* p0 = buffers.tapPixels;
    const uint8_t* p1 = p0 + outWidth;
    const uint8_t* p2 = p1 + outWidth;
    for (int32_t ox = 0; ox < outWidth; ++ox) {
        double sum = w0[ox] * p0[ox];
        sum += w1[ox] * p1[ox];
        sum += w2[ox] * p2[ox];
        buffers.columnSums[ox] += float(wy * sum);
    }
}

} // namespace

void shrinkGrey(const uint8_t* in, int32_t width, int32_t height, uint8_t* out, int32_t outWidth, int32_t outHeight,
                const ShrinkBuffers& buffers) {
    findTaps(width, outWidth, buffers);
    const double stepY = double(height) / outHeight;
    const double area = double(width) / outWidth * stepY;
    for (int32_t oy = 0; oy < outHeight; ++oy) {
        const Span rows = spanOf(oy, stepY, height);
        std::fill(buffers.columnSums, buffers.columnSums + outWidth, 0.0f);
        for (int32_t y = rows.begin; y < rows.end; ++y)
            addShrunkRow(in + int64_t(y) * width, width, outWidth, weightAt(rows, y), buffers);
        uint8_t* target = out + int64_t(oy) * outWidth;
        for (int32_t ox = 0; ox < outWidth; ++ox)
            target[ox] = uint8_t(std::clamp(double(buffers.columnSums[ox]) / area + 0.5, 0.0, 255.0));
    }
}

// Two squares of size 20 with centres 10 apart in x share 200 of 600 pixels, which gives 1/3.
double detectionIoU(const Detection& a, const Detection& b) {
    const double ia = double(a.size) / 2, ib = double(b.size) / 2;
    const double ix = std::min(a.x + ia, b.x + ib) - std::max(a.x - ia, b.x - ib);
    const double iy = std::min(a.y + ia, b.y + ib) - std::max(a.y - ia, b.y - ib);
    // Squares apart on both axes have two negative extents, whose product would look like a real
    // overlap.
    if (ix <= 0 || iy <= 0) return 0.0;
    const double inter = ix * iy;
    return inter / (double(a.size) * a.size + double(b.size) * b.size - inter);
}

int32_t mergePhases(const Detection* first, int32_t firstCount, const Detection* second, int32_t secondCount,
                    int32_t* order) {
    const int32_t n = firstCount + secondCount;
    auto entry = [&](int32_t i) -> const Detection& { return i < firstCount ? first[i] : second[i - firstCount]; };
    for (int32_t i = 0; i < n; ++i) order[i] = i;
    // Most confident first, ties in list order: the order a stable sort
    // gives, without the buffer std::stable_sort allocates on every call.
    std::sort(order, order + n, [&](int32_t a, int32_t b) {
        const float ca = entry(a).confidence, cb = entry(b).confidence;
        return ca > cb || (ca == cb && a < b);
    });
    int32_t kept = 0;
    for (int32_t k = 0; k < n; ++k) {
        const Detection& d = entry(order[k]);
        bool overlaps = false;
        for (int32_t j = 0; j < kept && !overlaps; ++j) overlaps = detectionIoU(d, entry(order[j])) >= kPhaseMergeIoU;
        if (!overlaps) order[kept++] = order[k];
    }
    return kept;
}

} // namespace facescan
