// The built-in first stage: three Gaussian-kernel units over separable
// 19 x 19 templates, scored at every window of every level; the windows that
// pass become the candidates.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

struct FirstStageUnit {
    int8_t vertical[kWindow];   // multiplies window row j, from the top
    int8_t horizontal[kWindow]; // multiplies window column i, from the left
    float c;                    // distance offset
    float s;                    // scale of the quantised template
    float k;                    // sum of vertical weights times sum of horizontal weights
    float alpha;                // output weight
};

// Units A, B and C, evaluated in that order.
extern const FirstStageUnit kFirstStageUnits[3];

// out[y][x] = sum_i weights[i] * image[y][x - 9 + i] for 9 <= x <= width - 10,
// every row, exact in 32 bits.  Writes nothing when width < 19 or height < 1.
void correlateRows(const uint8_t* image, const int8_t weights[kWindow], int32_t* out, int width, int height);

// out[y][x] = sum_j in[y - 9 + j][x] * weights[j] for the window centres,
// accumulated in single precision in increasing j.  Writes nothing when the
// image is smaller than a window.
void correlateColumns(const int32_t* in, const int8_t weights[kWindow], float* out, int width, int height);

// The scalar twins of the kernels above and of the row scoring, always built.
void correlateRowsScalar(const uint8_t* image, const int8_t weights[kWindow], int32_t* out, int width, int height);
void correlateColumnsScalar(const int32_t* in, const int8_t weights[kWindow], float* out, int width, int height);
void firstStageResponsesScalar(const uint8_t* image, int width, int height, const ScratchBuffers& scratch);
int firstStageRowScalar(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                         const float* responseC, int count, float threshold, float* scores);

// First-stage output at one window from its mean m, inverse deviation r and
// the three template responses, every step in single precision.
float firstStageScore(float m, float r, float responseA, float responseB, float responseC);

// Scores every window of every level and appends those whose score exceeds
// -fb and whose window is not flat, in order of level, row and column, up to
// capacity; sets candidateCount, and dropped to the number of passing
// windows that did not fit.  The scratch buffers must hold level 0.
void scanFirstStage(const PyramidLevel levels[kLevelCount], const uint8_t* const levelImages[kLevelCount],
                    const float* const meanImages[kLevelCount], const float* const invDevImages[kLevelCount],
                    Candidate* candidates, int32_t capacity, int32_t& candidateCount, int32_t& dropped, float fb,
                    const ScratchBuffers& scratch);

} // namespace facescan
