// The built-in first stage: three Gaussian-kernel units over separable
// 19 x 19 templates, scored at every window of every level; the windows that
// pass become the candidates.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"
#include "detector/function_ref.h"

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

// The vector scores' two exponentials.  The bounded one, for windows that
// are certainly rejected: exp(z) = 2^n e^r, e^r = 1 + r + r^2 p(r) with p
// of degree 3 from these coefficients, highest first (relative error below
// 5e-7).  The exact one, in double precision: e^r from its Taylor series
// to the 12th power, these its coefficients from the constant term.
constexpr float kBoundedExpPolynomial[4] = {8.33385e-3f, 4.189862e-2f, 1.6666886e-1f, 4.9999142e-1f};
constexpr double kExactExpSeries[13] = {1.0,           1.0,           1.0 / 2,         1.0 / 6,   1.0 / 24,
                                        1.0 / 120,     1.0 / 720,     1.0 / 5040,      1.0 / 40320,
                                        1.0 / 362880,  1.0 / 3628800, 1.0 / 39916800,  1.0 / 479001600};

// The bounded exponential's terms alpha exp(z) of one unit as the vector
// scores form them: y = z log2 e straight from the window's values as
// y0 - yr r c (c = response - k m, r the inverse deviation), and with
// y = n + f, alpha exp(z) = 2^n (linear[0] + linear[1] f + f^2 p(f)),
// p(f) = (polynomial[0] f + polynomial[1]) f^2 + polynomial[2] f +
// polynomial[3]: the polynomial above in r = f ln 2, alpha folded in.
struct FirstStageBoundTerm {
    float y0, yr;
    float linear[2];
    float polynomial[4];
};
extern const FirstStageBoundTerm kFirstStageBoundTerms[3];

// The two correlations whole-image, as the definition of what the banded
// scan computes row by row.
//
// out[y][x] = sum_i weights[i] * image[y][x - 9 + i] for 9 <= x <= width - 10,
// every row, exact in 32 bits.  Writes nothing when width < 19 or height < 1.
void correlateRows(const uint8_t* image, const int8_t weights[kWindow], int32_t* out, int width, int height);

// out[y][x] = sum_j in[y - 9 + j][x] * weights[j] for the window centres,
// accumulated in single precision in increasing j.  Writes nothing when the
// image is smaller than a window.
void correlateColumns(const int32_t* in, const int8_t weights[kWindow], float* out, int width, int height);

// The kernels of the banded scan, the scalar twins always built.  Rows are
// addressed from column 0; a row of count = width - 18 centres runs from
// column 9.
//
// Row pass: out[u][x] = the exact row correlation of unit u at centre x of
// one image row, as a float, for 9 <= x <= width - 10.  row holds the
// width pixels followed by kBandPadding readable bytes of any value; pairs
// is working storage of bandStride(width) words; a vector version may also
// write out[u] up to column 9 + count rounded up to 32 (the stride leaves room for it).
void firstStageRowPassScalar(const uint8_t* row, int width, int32_t* pairs, float* const out[3]);

// Column pass for outputRows (1 to kCentreRowsAtOnce) rows of centres: out[r * 3 + u][x] =
// the sum over j of rows[u * kBandRingRows + r + j][x] * vertical[j] for the
// count centres from column 9, accumulated in single precision in increasing
// j.  Reads and may write up to column 9 + count rounded up to 32, as the
// row pass wrote.
void firstStageColumnPassScalar(const float* const rows[3 * kBandRingRows], int outputRows, int count,
                                float* const out[3 * kCentreRowsAtOnce]);

// Scores count consecutive windows and lists those that pass (score above
// threshold, invDev above 0) in increasing order: their offsets in columns
// and their exact scores in scores.  Returns how many pass.
int firstStageRowScalar(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                        const float* responseC, int count, float threshold, float* scores, int32_t* columns);

// The row passes that sum four taps at a time with the 8-bit dot product:
// taps 4g to 4g + 3 of unit u's horizontal weights as the bytes of a 32-bit
// word, lowest tap first, for g < kTapQuads; the taps past 18 are zeros.
constexpr int kTapQuads = (kWindow + 3) / 4;
uint32_t horizontalTapQuad(int u, int g);

// The scalar twin of the patch copy: the 19 x 19 window whose top-left
// pixel is window, rows stride bytes apart, row after row into patch.
void copyPatchScalar(const uint8_t* window, int64_t stride, uint8_t patch[kWindowPixels]);

// First-stage output at one window from its mean m, inverse deviation r and
// the three template responses, every step in single precision.
float firstStageScore(float m, float r, float responseA, float responseB, float responseC);

// The vector kernels' way out for windows they cannot decide: the scalar
// score of each window k whose bit is set in lanes (means[k] and so on),
// those above threshold appended at scores[passing] with column column + k.
// Returns the new count.
int listScalarScores(uint32_t lanes, const float* means, const float* invDevs, const float* const responses[3],
                     int column, float threshold, float* scores, int32_t* columns, int passing);

// Scores every window of every level and appends those whose score exceeds
// -fb and whose window is not flat, in order of level, row and column, up to
// capacity (at most the candidate capacity the scratch buffers were sized
// for); sets candidateCount, and dropped to the number of passing windows
// that did not fit.  With workers the rows are shared between its threads
// in slices; the list is the same.
void scanFirstStage(const PyramidLevel levels[kLevelCount], const uint8_t* const levelImages[kLevelCount],
                    const float* const meanImages[kLevelCount], const float* const invDevImages[kLevelCount],
                    Candidate* candidates, int32_t capacity, int32_t& candidateCount, int32_t& dropped, float fb,
                    const ScratchBuffers& scratch, WorkerPool* workers = nullptr);

// Work on a run of candidates just written: run(candidates, count).
using CandidateRunWork = FunctionRef<void(Candidate*, int32_t)>;

// computeWindowStatistics, then scanFirstStage, with the same results: each
// slice's statistics and scan run as one task, so that the threads meet
// once for the two, and each band of rows' statistics is written just
// before the scan scores it, while it is in the cache.  With afterWrite,
// every candidate written is passed to it once, in runs of at most
// kWrittenRun, by the thread that wrote the run and while its patches are
// still in that processor's cache; the candidates' own values must decide
// what it does with them, not the cut.
void computeStatisticsAndScan(const PyramidLevel levels[kLevelCount], const uint8_t* const levelImages[kLevelCount],
                              float* const meanImages[kLevelCount], float* const invDevImages[kLevelCount],
                              Candidate* candidates, int32_t capacity, int32_t& candidateCount, int32_t& dropped,
                              float fb, const ScratchBuffers& scratch, WorkerPool* workers = nullptr,
                              const CandidateRunWork* afterWrite = nullptr);

// The most candidates computeStatisticsAndScan hands afterWrite at once:
// about 100 KB of records, well within a processor's own cache.
constexpr int32_t kWrittenRun = 256;

} // namespace facescan
