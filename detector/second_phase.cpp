#include "detector/second_phase.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace facescan {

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
    phase.columnSums = new (std::nothrow) float[size_t(size.width)];
    phase.first = new (std::nothrow) Detection[size_t(list)];
    phase.firstPatches = new (std::nothrow) uint8_t[size_t(list) * kWindowPixels];
    phase.second = new (std::nothrow) Detection[size_t(list)];
    phase.secondPatches = new (std::nothrow) uint8_t[size_t(list) * kWindowPixels];
    phase.order = new (std::nothrow) int32_t[2 * size_t(list)];
    if (phase.shrunk && phase.columnSums && phase.first && phase.firstPatches && phase.second && phase.secondPatches &&
        phase.order)
        return true;
    releaseSecondPhase(phase);
    return false;
}

void releaseSecondPhase(SecondPhase& phase) {
    delete[] phase.shrunk;
    delete[] phase.columnSums;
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

Span spanOf(int32_t i, double step, int32_t size) {
    const double from = i * step;
    const double to = std::min(double(size), (i + 1) * step);
    Span s{int32_t(from), std::min(size, int32_t(std::ceil(to))), 0.0, 0.0};
    s.firstWeight = std::min(to, double(s.begin + 1)) - from;
    s.lastWeight = s.end - 1 > s.begin ? to - double(s.end - 1) : s.firstWeight;
    return s;
}

double weightAt(const Span& s, int32_t x) {
    if (x == s.begin) return s.firstWeight;
    if (x == s.end - 1) return s.lastWeight;
    return 1.0;
}

} // namespace

void shrinkGrey(const uint8_t* in, int32_t width, int32_t height, uint8_t* out, int32_t outWidth, int32_t outHeight,
                float* columnSums) {
    const double stepX = double(width) / outWidth;
    const double stepY = double(height) / outHeight;
    for (int32_t oy = 0; oy < outHeight; ++oy) {
        const Span rows = spanOf(oy, stepY, height);
        std::fill(columnSums, columnSums + outWidth, 0.0f);
        for (int32_t y = rows.begin; y < rows.end; ++y) {
            const double wy = weightAt(rows, y);
            const uint8_t* row = in + int64_t(y) * width;
            for (int32_t ox = 0; ox < outWidth; ++ox) {
                const Span columns = spanOf(ox, stepX, width);
                double sum = 0.0;
                for (int32_t x = columns.begin; x < columns.end; ++x) sum += weightAt(columns, x) * row[x];
                columnSums[ox] += float(wy * sum);
            }
        }
        const double area = stepX * stepY;
        uint8_t* target = out + int64_t(oy) * outWidth;
        for (int32_t ox = 0; ox < outWidth; ++ox)
            target[ox] = uint8_t(std::clamp(double(columnSums[ox]) / area + 0.5, 0.0, 255.0));
    }
}

double detectionIoU(const Detection& a, const Detection& b) {
    const double ia = double(a.size) / 2, ib = double(b.size) / 2;
    const double ix = std::min(a.x + ia, b.x + ib) - std::max(a.x - ia, b.x - ib);
    const double iy = std::min(a.y + ia, b.y + ib) - std::max(a.y - ia, b.y - ib);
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
