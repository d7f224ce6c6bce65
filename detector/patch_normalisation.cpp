/*
 * Evens out the lighting and contrast of live candidates' patches, in place. normalisePatches
 * smooths a patch, subtracts the plane that best fits its brightness, then equalises the remainder
 * back to bytes; the float values pass from the second step to the third. Each run starts from the
 * stored patch, so a second run would smooth it again.
 */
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

void smoothPatch(uint8_t patch[kWindowPixels]) {
    // The horizontal pass goes to a separate float array because the vertical pass overwrites
    // patch while neighbouring rows are still needed. The outer columns are copied without
    // horizontal smoothing.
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
    for (int c = 0; c < kWindow; ++c) {
        patch[c] = static_cast<uint8_t>(kEdgeTap * h[1][c] + kCentreTap * h[0][c]);
        patch[(kWindow - 1) * kWindow + c] =
            static_cast<uint8_t>(kEdgeTap * h[kWindow - 2][c] + kCentreTap * h[kWindow - 1][c]);
        for (int r = 1; r < kWindow - 1; ++r) {
            const float sides = h[r - 1][c] + h[r + 1][c];
            patch[r * kWindow + c] = static_cast<uint8_t>(kSideTap * sides + kCentreTap * h[r][c]);
        }
    }
}

void correctLighting(const uint8_t patch[kWindowPixels], float values[kWindowPixels]) {
    float coefficient[3] = {0.0f, 0.0f, 0.0f};
    for (int q = 0; q < 3; ++q) {
        for (int i = 0; i < kWindowPixels; ++i) coefficient[q] = coefficient[q] + float(patch[i]) * lightingBasis.b[q][i];
    }
    for (int r = 0; r < kWindow; ++r) {
        for (int c = 0; c < kWindow; ++c) {
            const int i = r * kWindow + c;
            // The positions must count from 1, as in the basis. What remains lies around zero and
            // can be negative, so it stays in float.
            values[i] = float(patch[i]) - coefficient[1] * float(r + 1) - coefficient[2] - coefficient[0] * float(c + 1);
        }
    }
}

void equaliseHistogram(const float values[kWindowPixels], uint8_t patch[kWindowPixels]) {
    float lo = 1e10f;
    float hi = -1e10f;
    for (int i = 0; i < kWindowPixels; ++i) {
        if (values[i] < lo) lo = values[i];
        if (values[i] > hi) hi = values[i];
    }
    uint8_t bins[kWindowPixels];
    int histogram[100] = {};
    // Equal lowest and highest values put everything in bin 0 before any
    // division by a zero width.
    const bool flat = hi == lo;
    const float width = (hi - lo) / 100.0f;
    for (int i = 0; i < kWindowPixels; ++i) {
        int bin = 0;
        if (!flat) {
            const float position = (values[i] - lo) / width;
            // The highest value lands near position 100 and is held in bin 99. With lo 0 and hi 50
            // the width is 0.5, so 12.3 falls at 24.6, in bin 24.
            bin = position >= 99.0f ? 99 : (position > 0.0f ? static_cast<int>(position) : 0);
        }
        bins[i] = static_cast<uint8_t>(bin);
        ++histogram[bin];
    }
    int cumulative[100];
    cumulative[0] = histogram[0];
    // Each entry counts the pixels in its own bin and all lower ones; a pixel with 100 at or below
    // its bin becomes 70.
    for (int b = 1; b < 100; ++b) cumulative[b] = cumulative[b - 1] + histogram[b];
    // 255/361 cut after 14 decimals: a full count gives 254, never 255.
    for (int i = 0; i < kWindowPixels; ++i) patch[i] = static_cast<uint8_t>(0.70637119113573 * cumulative[bins[i]]);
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
