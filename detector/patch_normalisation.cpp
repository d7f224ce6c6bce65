#include "detector/patch_normalisation.h"

#include <cmath>

namespace facescan {

namespace {

// Two side taps and the centre add to 1.0001, as do the edge and centre taps. The small excess
// keeps truncation from darkening flat areas: 200 becomes about 200.04 and is cut to 200.
constexpr double kSideTap = 0.2095;
constexpr double kCentreTap = 0.5811;
constexpr double kEdgeTap = 0.419; // the one inner neighbour of an edge row, counted twice

// Each entry rounded to 6 decimal places, then stored in single precision.
float basisEntry(double value) {
    return static_cast<float>(std::round(value * 1e6) / 1e6);
}

// The rows give a least-squares plane over columns and rows numbered 1 to 19: column slope, row
// slope and the plane's value at (0, 0). 10830 is the sum of (X - 10)^2 over the window, 19 x 570,
// and 10 is the middle position.
LightingBasis makeLightingBasis() {
    LightingBasis basis{};
    for (int r = 0; r < kWindow; ++r) {
        for (int c = 0; c < kWindow; ++c) {
            const double X = c + 1;
            const double Y = r + 1;
            const int i = r * kWindow + c;
            basis.b[0][i] = basisEntry((X - 10) / 10830);
            basis.b[1][i] = basisEntry((Y - 10) / 10830);
            basis.b[2][i] = basisEntry(1.0 / 361 - 10 * (X - 10) / 10830 - 10 * (Y - 10) / 10830);
        }
    }
    return basis;
}

} // namespace

const LightingBasis lightingBasis = makeLightingBasis();

// Both passes run along rows, so that each row's pixels are worked on side
// by side; every pixel's own sums and roundings are those of the filter.
void smoothPatch(uint8_t patch[kWindowPixels]) {
    float h[kWindow][kWindow];
    for (int r = 0; r < kWindow; ++r) {
        const uint8_t* p = patch + r * kWindow;
        h[r][0] = p[0];
        h[r][kWindow - 1] = p[kWindow - 1];
        for (int c = 1; c < kWindow - 1; ++c) {
            const int sides = p[c - 1] + p[c + 1];
            h[r][c] = static_cast<float>(kSideTap * sides + kCentreTap * p[c]);
        }
    }
    for (int c = 0; c < kWindow; ++c) patch[c] = static_cast<uint8_t>(kEdgeTap * h[1][c] + kCentreTap * h[0][c]);
    for (int r = 1; r < kWindow - 1; ++r) {
        for (int c = 0; c < kWindow; ++c) {
            const float sides = h[r - 1][c] + h[r + 1][c];
            patch[r * kWindow + c] = static_cast<uint8_t>(kSideTap * sides + kCentreTap * h[r][c]);
        }
    }
    for (int c = 0; c < kWindow; ++c)
        patch[(kWindow - 1) * kWindow + c] =
            static_cast<uint8_t>(kEdgeTap * h[kWindow - 2][c] + kCentreTap * h[kWindow - 1][c]);
}

void correctLighting(const uint8_t patch[kWindowPixels], float values[kWindowPixels]) {
    // Each coefficient sums its products in pixel order; the three sums run
    // side by side rather than one after another, since each step of one
    // waits on the step before.
    float coefficient[3] = {0.0f, 0.0f, 0.0f};
    for (int i = 0; i < kWindowPixels; ++i) {
        const float p = float(patch[i]);
        for (int q = 0; q < 3; ++q) coefficient[q] = coefficient[q] + p * lightingBasis.b[q][i];
    }
    for (int r = 0; r < kWindow; ++r) {
        for (int c = 0; c < kWindow; ++c) {
            const int i = r * kWindow + c;
            values[i] = float(patch[i]) - coefficient[1] * float(r + 1) - coefficient[2] - coefficient[0] * float(c + 1);
        }
    }
}

namespace {

// The running least and greatest: v replaces them only when beyond.
inline float lower(float v, float lo) {
    return v < lo ? v : lo;
}
inline float higher(float v, float hi) {
    return v > hi ? v : hi;
}

// The smallest and largest of the values, each searched from 1e10 and
// -1e10, in four interleaved runs whose results are then compared.  The
// least and greatest of a set of finite values do not depend on the order
// they are met in (at most the sign of a zero does, which no bin sees).
void valueRange(const float values[kWindowPixels], float& lo, float& hi) {
    float lo0 = 1e10f, lo1 = 1e10f, lo2 = 1e10f, lo3 = 1e10f;
    float hi0 = -1e10f, hi1 = -1e10f, hi2 = -1e10f, hi3 = -1e10f;
    int i = 0;
    for (; i + 4 <= kWindowPixels; i += 4) {
        lo0 = lower(values[i], lo0);
        lo1 = lower(values[i + 1], lo1);
        lo2 = lower(values[i + 2], lo2);
        lo3 = lower(values[i + 3], lo3);
        hi0 = higher(values[i], hi0);
        hi1 = higher(values[i + 1], hi1);
        hi2 = higher(values[i + 2], hi2);
        hi3 = higher(values[i + 3], hi3);
    }
    for (; i < kWindowPixels; ++i) {
        lo0 = lower(values[i], lo0);
        hi0 = higher(values[i], hi0);
    }
    lo = lower(lower(lo1, lo0), lower(lo3, lo2));
    hi = higher(higher(hi1, hi0), higher(hi3, hi2));
}

} // namespace

void equaliseHistogram(const float values[kWindowPixels], uint8_t patch[kWindowPixels]) {
    float lo, hi;
    valueRange(values, lo, hi);
    uint8_t bins[kWindowPixels];
    // Equal lowest and highest values put everything in bin 0 before any
    // division by a zero width.
    const bool flat = hi == lo;
    const float width = (hi - lo) / 100.0f;
    for (int i = 0; i < kWindowPixels; ++i) {
        const float position = flat ? 0.0f : (values[i] - lo) / width;
        bins[i] = static_cast<uint8_t>(position >= 99.0f ? 99 : (position > 0.0f ? static_cast<int>(position) : 0));
    }
    // Counted into two histograms by turns, so that runs of one bin do not
    // wait on their own counts.
    int histogram[2][100] = {};
    for (int i = 0; i < kWindowPixels; ++i) ++histogram[i & 1][bins[i]];
    // 255/361 cut after 14 decimals: a full count gives 254, never 255.
    uint8_t level[100];
    int cumulative = 0;
    for (int b = 0; b < 100; ++b) {
        cumulative += histogram[0][b] + histogram[1][b];
        level[b] = static_cast<uint8_t>(0.70637119113573 * cumulative);
    }
    for (int i = 0; i < kWindowPixels; ++i) patch[i] = level[bins[i]];
}

void normalisePatches(Candidate* candidates, int32_t count) {
    for (int32_t c = 0; c < count; ++c) {
        Candidate& candidate = candidates[c];
        if (!(candidate.score > 0.0f)) continue;
        float values[kWindowPixels];
        smoothPatch(candidate.patch);
        correctLighting(candidate.patch, values);
        equaliseHistogram(values, candidate.patch);
        candidate.invDev = kNormalisedInvDev;
    }
}

} // namespace facescan
