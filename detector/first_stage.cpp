#include "detector/first_stage.h"

#include "detector/kernels.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace facescan {

namespace {

constexpr int kHalf = kWindow / 2;

} // namespace

const FirstStageUnit kFirstStageUnits[3] = {
    {{57, 24, 23, 33, 68, 13, -88, -113, -127, -86, -78, -73, -38, 11, 44, 33, -1, -4, 40},
     {-6, -21, -73, -88, -103, -119, -25, 86, 31, -58, 10, 80, 23, -92, -127, -86, -75, -49, -22},
     467.46472f, 0.000123f, 187068.0f, 4.408528f},
    {{101, 8, -67, -31, -96, -47, 95, 99, 127, 44, -66, -67, -18, -17, -41, -11, 12, 13, 37},
     {17, 13, 9, -16, -56, -99, -115, -80, -119, -127, -91, -107, -77, -71, -76, -23, 1, 0, 18},
     381.101f, 0.000051f, -74925.0f, -6.969935f},
    {{53, 1, -69, -84, -127, -107, -63, -20, -29, -39, -3, 21, 23, 13, -26, -34, -18, 33, 8},
     {-10, -15, -21, 21, 48, 53, 37, 64, 8, -127, -25, 76, 46, 46, 47, 26, 8, -3, 13},
     403.14505f, 0.000138f, -136364.0f, 5.097197f},
};

void correlateRowsScalar(const uint8_t* image, const int8_t weights[kWindow], int32_t* out, int width, int height) {
    if (width < kWindow || height < 1) return;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = image + int64_t(y) * width;
        int32_t* outRow = out + int64_t(y) * width;
        for (int x = kHalf; x <= width - kHalf - 1; ++x) {
            const uint8_t* p = row + x - kHalf;
            int32_t sum = 0;
            for (int i = 0; i < kWindow; ++i) sum += int32_t(weights[i]) * int32_t(p[i]);
            outRow[x] = sum;
        }
    }
}

void correlateColumnsScalar(const int32_t* in, const int8_t weights[kWindow], float* out, int width, int height) {
    if (width < kWindow || height < kWindow) return;
    for (int y = kHalf; y <= height - kHalf - 1; ++y) {
        float* outRow = out + int64_t(y) * width;
        for (int x = kHalf; x <= width - kHalf - 1; ++x) outRow[x] = 0.0f;
        for (int j = 0; j < kWindow; ++j) {
            const int32_t* inRow = in + int64_t(y - kHalf + j) * width;
            const float w = static_cast<float>(weights[j]);
            // The integer is below 2^24, so its conversion is exact; the
            // product and the sum round to single precision here.
            for (int x = kHalf; x <= width - kHalf - 1; ++x) outRow[x] = outRow[x] + static_cast<float>(inRow[x]) * w;
        }
    }
}

float firstStageScore(float m, float r, float responseA, float responseB, float responseC) {
    const float responses[3] = {responseA, responseB, responseC};
    const float v = 2.0f * r;
    float terms[3];
    for (int u = 0; u < 3; ++u) {
        const FirstStageUnit& unit = kFirstStageUnits[u];
        const float d = unit.c - (unit.s * v) * (responses[u] - unit.k * m);
        const float z = float(kKernelScale) * d;
        // The exponential in double precision from the single-precision
        // argument, rounded once to single.
        const float e = static_cast<float>(std::exp(static_cast<double>(z)));
        terms[u] = unit.alpha * e;
    }
    return terms[0] + terms[1] + terms[2];
}

// The row image of each unit goes through one 32-bit integer image, exactly
// as the two correlations are defined.
void firstStageResponsesScalar(const uint8_t* image, int width, int height, const ScratchBuffers& scratch) {
    for (int u = 0; u < 3; ++u) {
        correlateRowsScalar(image, kFirstStageUnits[u].horizontal, scratch.rowCorrelation, width, height);
        correlateColumnsScalar(scratch.rowCorrelation, kFirstStageUnits[u].vertical, scratch.responses[u], width,
                               height);
    }
}

int firstStageRowScalar(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                        const float* responseC, int count, float threshold, float* scores) {
    int passing = 0;
    for (int x = 0; x < count; ++x) {
        scores[x] = firstStageScore(means[x], invDevs[x], responseA[x], responseB[x], responseC[x]);
        passing += scores[x] > threshold && invDevs[x] > 0.0f;
    }
    return passing;
}

void correlateRows(const uint8_t* image, const int8_t weights[kWindow], int32_t* out, int width, int height) {
    kernels().correlateRows(image, weights, out, width, height);
}

void correlateColumns(const int32_t* in, const int8_t weights[kWindow], float* out, int width, int height) {
    kernels().correlateColumns(in, weights, out, width, height);
}

namespace {

void copyPatch(const uint8_t* image, int width, int x, int y, uint8_t* patch) {
    for (int r = 0; r < kWindow; ++r) {
        std::memcpy(patch + r * kWindow, image + int64_t(y - kHalf + r) * width + (x - kHalf), kWindow);
    }
}

} // namespace

void scanFirstStage(const PyramidLevel levels[kLevelCount], const uint8_t* const levelImages[kLevelCount],
                    const float* const meanImages[kLevelCount], const float* const invDevImages[kLevelCount],
                    Candidate* candidates, int32_t capacity, int32_t& candidateCount, int32_t& dropped, float fb,
                    const ScratchBuffers& scratch) {
    const DetectorKernels& k = kernels();
    int32_t n = 0;
    int64_t over = 0;
    float* const* responses = scratch.responses;
    for (int level = 0; level < kLevelCount; ++level) {
        const int width = levels[level].width;
        const int height = levels[level].height;
        k.firstStageResponses(levelImages[level], width, height, scratch);
        if (width < kWindow || height < kWindow) continue;
        const float* means = meanImages[level];
        const float* invDevs = invDevImages[level];
        const int count = width - 2 * kHalf;
        for (int y = kHalf; y <= height - kHalf - 1; ++y) {
            const int64_t row = int64_t(y) * width + kHalf;
            // The scores of the row replace unit A's responses.
            float* scores = responses[0] + row;
            const int passing = k.firstStageRow(means + row, invDevs + row, responses[0] + row, responses[1] + row,
                                                responses[2] + row, count, -fb, scores);
            for (int i = 0, found = 0; found < passing && i < count; ++i) {
                if (!(scores[i] > -fb) || !(invDevs[row + i] > 0.0f)) continue;
                ++found;
                if (n >= capacity) {
                    ++over;
                    continue;
                }
                const int x = kHalf + i;
                Candidate& candidate = candidates[n++];
                candidate.x = x;
                candidate.y = y;
                candidate.levelOrSize = level;
                copyPatch(levelImages[level], width, x, y, candidate.patch);
                candidate.mean = means[row + i];
                candidate.invDev = invDevs[row + i];
                candidate.score = scores[i] + fb;
            }
        }
    }
    candidateCount = n;
    dropped = static_cast<int32_t>(std::min<int64_t>(over, INT32_MAX));
}

} // namespace facescan
