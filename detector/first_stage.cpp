#include "detector/first_stage.h"

#include "detector/frame_slices.h"
#include "detector/kernels.h"
#include "detector/window_statistics.h"
#include "detector/worker_pool.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace facescan {

namespace {

// With a window of 19 this is 9, so centres run from 9 to width - 10; a level 19 wide has the
// single centre column 9.
constexpr int kHalf = kWindow / 2;

} // namespace

// In each unit k is the product of the two weight sums: for the first, -262 x -714 = 187068. That
// is the response to a patch of all ones, so a change to any weight needs a matching k. The order
// of the units also fixes the order of the ring, the responses and the final sum.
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

namespace {

FirstStageBoundTerm boundTerm(const FirstStageUnit& unit) {
    const double log2e = 1.4426950408889634, ln2 = 0.6931471805599453;
    const double scale = double(float(kKernelScale)) * log2e;
    const double a = unit.alpha;
    double power[6] = {1.0};
    for (int i = 1; i < 6; ++i) power[i] = power[i - 1] * ln2;
    FirstStageBoundTerm term{float(scale * unit.c), float(scale * 2.0 * unit.s), {float(a), float(a * ln2)}, {}};
    // kBoundedExpPolynomial[k] multiplies r^(5 - k).
    for (int k = 0; k < 4; ++k) term.polynomial[k] = float(a * kBoundedExpPolynomial[k] * power[5 - k]);
    return term;
}

} // namespace

const FirstStageBoundTerm kFirstStageBoundTerms[3] = {boundTerm(kFirstStageUnits[0]), boundTerm(kFirstStageUnits[1]),
                                                      boundTerm(kFirstStageUnits[2])};

// Writes centre columns only; the 9 elements at either end of each output row keep what they held.
void correlateRows(const uint8_t* image, const int8_t weights[kWindow], int32_t* out, int width, int height) {
    if (width < kWindow || height < 1) return;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = image + int64_t(y) * width;
        int32_t* outRow = out + int64_t(y) * width;
        for (int x = kHalf; x <= width - kHalf - 1; ++x) {
            const uint8_t* p = row + x - kHalf;
            int32_t sum = 0;
            // A sum is at most 19 x 128 x 255 = 620160 in magnitude, far inside int32_t.
            for (int i = 0; i < kWindow; ++i) sum += int32_t(weights[i]) * int32_t(p[i]);
            outRow[x] = sum;
        }
    }
}

// Adds one whole input row at a time, yet each element still receives its 19 terms in the order j
// = 0 to 18, as in firstStageColumnPassScalar. Another order could round differently. Rows and
// columns within 9 of the border are not written.
void correlateColumns(const int32_t* in, const int8_t weights[kWindow], float* out, int width, int height) {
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

uint32_t horizontalTapQuad(int u, int g) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) {
        const int tap = 4 * g + b;
        if (tap < kWindow) bits |= uint32_t(uint8_t(kFirstStageUnits[u].horizontal[tap])) << (8 * b);
    }
    return bits;
}

void copyPatchScalar(const uint8_t* window, int64_t stride, uint8_t patch[kWindowPixels]) {
    for (int r = 0; r < kWindow; ++r) std::memcpy(patch + r * kWindow, window + r * stride, kWindow);
}

// Gets each unit's distance from its correlation instead of from pixel differences. A flat patch
// of value m has response k * m, so the bracket is zero and d is just c; r = 0 gives the same
// whatever the response.
float firstStageScore(float m, float r, float responseA, float responseB, float responseC) {
    const float responses[3] = {responseA, responseB, responseC};
    const float v = 2.0f * r;
    float terms[3];
    for (int u = 0; u < 3; ++u) {
        const FirstStageUnit& unit = kFirstStageUnits[u];
        const float d = unit.c - (unit.s * v) * (responses[u] - unit.k * m);
        // The product is formed in single precision here, whereas finalUnitOutput multiplies in
        // double, so the two are not interchangeable bit for bit.
        const float z = float(kKernelScale) * d;
        // The exponential in double precision from the single-precision
        // argument, rounded once to single.
        const float e = static_cast<float>(std::exp(static_cast<double>(z)));
        terms[u] = unit.alpha * e;
    }
    return terms[0] + terms[1] + terms[2];
}

// Takes the same arguments as the row kernel called by correlateImageRow; the unnamed one is the
// pairs work row, which plain sums do not need. Results are stored at the centre's own column x,
// not packed from 0.
void firstStageRowPassScalar(const uint8_t* row, int width, int32_t*, float* const out[3]) {
    for (int u = 0; u < 3; ++u) {
        const int8_t* weights = kFirstStageUnits[u].horizontal;
        for (int x = kHalf; x <= width - kHalf - 1; ++x) {
            int32_t sum = 0;
            for (int i = 0; i < kWindow; ++i) sum += int32_t(weights[i]) * int32_t(row[x - kHalf + i]);
            // Below 2^24 in magnitude, so exact as a float.
            out[u][x] = static_cast<float>(sum);
        }
    }
}

// Expects each unit's row pointers oldest first, so output row r reads entries r to r + 18. The
// ring therefore needs at least 18 + outputRows entries per unit, or the index would run into the
// next unit's rows.
void firstStageColumnPassScalar(const float* const rows[3 * kBandRingRows], int outputRows, int count,
                                float* const out[3 * kCentreRowsAtOnce]) {
    for (int r = 0; r < outputRows; ++r) {
        for (int u = 0; u < 3; ++u) {
            const int8_t* weights = kFirstStageUnits[u].vertical;
            float* target = out[r * 3 + u];
            for (int x = kHalf; x < kHalf + count; ++x) {
                float acc = 0.0f;
                for (int j = 0; j < kWindow; ++j) acc = acc + rows[u * kBandRingRows + r + j][x] * float(weights[j]);
                target[x] = acc;
            }
        }
    }
}

// Packs the passing columns to the front of scores and columns and returns how many there are.
// Both arrays need room for count entries, since every column may pass. Columns count from the
// first centre, not from the image edge.
int firstStageRowScalar(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                        const float* responseC, int count, float threshold, float* scores, int32_t* columns) {
    int passing = 0;
    for (int x = 0; x < count; ++x) {
        const float score = firstStageScore(means[x], invDevs[x], responseA[x], responseB[x], responseC[x]);
        // Written as a negated test so that a NaN score or deviation fails the comparison and is
        // skipped.
        if (!(score > threshold && invDevs[x] > 0.0f)) continue;
        scores[passing] = score;
        columns[passing++] = x;
    }
    return passing;
}

int listScalarScores(uint32_t lanes, const float* means, const float* invDevs, const float* const responses[3],
                     int column, float threshold, float* scores, int32_t* columns, int passing) {
    for (; lanes != 0; lanes &= lanes - 1) {
        const int k = __builtin_ctz(lanes);
        const float exact = firstStageScore(means[k], invDevs[k], responses[0][k], responses[1][k], responses[2][k]);
        if (!(exact > threshold)) continue;
        scores[passing] = exact;
        columns[passing++] = column + k;
    }
    return passing;
}

namespace {

// One slice's working rows, carved from its share of the band buffer.
struct BandRows {
    float* ring[3][kBandRingRows]; // row correlations of image row r in slot r % kBandRingRows
    float* responses[3 * kCentreRowsAtOnce]; // rows of centres, three units each
    float* scores;
    int32_t* columns;
    int32_t* pairs;
    // Holds image bytes, followed by kBandPadding zero bytes.
    uint8_t* row;
};

// Column 9, the first centre, of every working row starts a cache line,
// so that the vector kernels' blocks from there do not straddle two; the
// shift, under 16 floats, comes out of the rows' padding, and the last
// row (the image row's bytes) still has room for the row and its padding.
// The pixel pairs start a cache line too.
BandRows bandRows(float* base, int64_t stride) {
    const uintptr_t centre = reinterpret_cast<uintptr_t>(base + kHalf);
    base += (64 - centre % 64) % 64 / sizeof(float);
    BandRows rows;
    for (int u = 0; u < 3; ++u)
        for (int j = 0; j < kBandRingRows; ++j) rows.ring[u][j] = base + (u * kBandRingRows + j) * stride;
    float* next = base + 3 * kBandRingRows * stride;
    for (float*& response : rows.responses) {
        response = next;
        next += stride;
    }
    rows.scores = next;
    rows.columns = reinterpret_cast<int32_t*>(next + stride);
    rows.pairs = reinterpret_cast<int32_t*>(next + 2 * stride + kHalf);
    rows.row = reinterpret_cast<uint8_t*>(next + 3 * stride);
    return rows;
}

// The passing windows of one slice, up to capacity, and how many more.
struct HitList {
    // Points into the slice's part of the scratch buffer; the list does not own it.
    FirstStageHit* hits;
    int32_t capacity;
    int32_t count;
    int64_t over;
};

// One level's planes, borrowed. All three are row-major with exactly width elements per row, so
// one index y * width + x serves them all.
struct LevelInput {
    int level;
    int width;
    const uint8_t* image;
    const float* means;
    const float* invDevs;
};

// The row correlations of image row r into its ring slot.  The row is
// copied beside zeroed padding, so the kernels read whole blocks.
void correlateImageRow(const DetectorKernels& k, const LevelInput& in, int r, BandRows& rows) {
    std::memcpy(rows.row, in.image + int64_t(r) * in.width, size_t(in.width));
    // Replaces the row kBandRingRows above this one. r must not be negative, which holds when
    // centre rows start at 9 or later.
    const int slot = r % kBandRingRows;
    float* const out[3] = {rows.ring[0][slot], rows.ring[1][slot], rows.ring[2][slot]};
    k.firstStageRowPass(rows.row, in.width, rows.pairs, out);
}

void scoreCentreRow(const DetectorKernels& k, const LevelInput& in, int y, const float* const responses[3], float fb,
                    BandRows& rows, HitList& list) {
    const int count = in.width - 2 * kHalf;
    const int64_t at = int64_t(y) * in.width + kHalf;
    // The kernel tests score > -fb and the hit stores score + fb. With fb = -0.5, a score of 0.75
    // passes and is stored as 0.25.
    const int passing = k.firstStageRow(in.means + at, in.invDevs + at, responses[0] + kHalf, responses[1] + kHalf,
                                        responses[2] + kHalf, count, -fb, rows.scores, rows.columns);
    // With capacity 100, 98 hits held and 5 passing, the two leftmost are stored and over grows by
    // 3.
    const int room = std::max(0, std::min(passing, list.capacity - list.count));
    for (int i = 0; i < room; ++i)
        list.hits[list.count + i] = FirstStageHit{kHalf + rows.columns[i], y, in.level, rows.scores[i] + fb};
    list.count += room;
    list.over += passing - room;
}

// Work on each band of a level's centre rows just before the scan scores
// them: bandWork(rowsIndex, level, yBegin, yEnd, resume), with the scan's
// working rows number, and resume false for the first band of the slice's
// rows of that level.
using BandWork = FunctionRef<void(int, int, int, int, bool)>;

// Centre rows [yBegin, yEnd) of one level: the row correlations of each
// image row once, into the ring, then kCentreRowsAtOnce rows of centres at
// a time, each band's work done first when there is any.
void scanLevelRows(const DetectorKernels& k, const LevelInput& in, int yBegin, int yEnd, float fb, BandRows& rows,
                   const BandWork* bandWork, int rowsIndex, HitList& list) {
    const int count = in.width - 2 * kHalf;
    std::memset(rows.row + in.width, 0, size_t(kBandPadding));
    for (int r = yBegin - kHalf; r < yBegin + kHalf; ++r) correlateImageRow(k, in, r, rows);
    for (int y = yBegin; y < yEnd; y += kCentreRowsAtOnce) {
        const int outputRows = std::min(kCentreRowsAtOnce, yEnd - y);
        if (bandWork != nullptr) (*bandWork)(rowsIndex, in.level, y, y + outputRows, y != yBegin);
        for (int r = y + kHalf; r < y + kHalf + outputRows; ++r) correlateImageRow(k, in, r, rows);
        const float* ring[3 * kBandRingRows];
        for (int u = 0; u < 3; ++u)
            for (int j = 0; j < kBandRingRows; ++j)
                ring[u * kBandRingRows + j] = rows.ring[u][(y - kHalf + j) % kBandRingRows];
        k.firstStageColumnPass(ring, outputRows, count, rows.responses);
        for (int r = 0; r < outputRows; ++r) {
            const float* const responses[3] = {rows.responses[3 * r], rows.responses[3 * r + 1],
                                               rows.responses[3 * r + 2]};
            scoreCentreRow(k, in, y + r, responses, fb, rows, list);
        }
    }
}

// What every slice reads and none changes; the pointers are borrowed for the length of one scan.
struct FirstStageScan {
    const PyramidLevel* levels;
    const uint8_t* const* levelImages;
    const float* const* meanImages;
    const float* const* invDevImages;
    float fb;
    const ScratchBuffers* scratch;
    // Distance in floats from one slice's share of the bands to the next, while stride is the
    // distance between rows inside a share. Both come from level 0's width, so no other level may
    // be wider.
    int64_t bandFloats;
    int64_t stride;
    int32_t capacity;
};

// Slice s, with working rows number rowsIndex; its hits go to list s.
void scanSlice(const FirstStageScan& scan, const FrameSlice& slice, int s, int rowsIndex, const BandWork* bandWork,
               HitList& list) {
    const DetectorKernels& k = kernels();
    BandRows rows = bandRows(scan.scratch->firstStageBands + rowsIndex * scan.bandFloats, scan.stride);
    list = HitList{scan.scratch->firstStageHits + int64_t(s) * scan.capacity, scan.capacity, 0, 0};
    for (int level = 0; level < kLevelCount; ++level) {
        const LevelRows part = levelRows(scan.levels, slice, level);
        if (part.yBegin == part.yEnd) continue;
        const LevelInput in{level, scan.levels[level].width, scan.levelImages[level], scan.meanImages[level],
                            scan.invDevImages[level]};
        scanLevelRows(k, in, part.yBegin, part.yEnd, scan.fb, rows, bandWork, rowsIndex, list);
    }
}

void writeCandidates(const FirstStageScan& scan, const FirstStageHit* hits, int32_t kept, Candidate* out) {
    const auto copyPatch = kernels().copyPatch;
    for (int32_t i = 0; i < kept; ++i) {
        const FirstStageHit& hit = hits[i];
        const int width = scan.levels[hit.level].width;
        const int64_t at = int64_t(hit.y) * width + hit.x;
        Candidate& candidate = out[i];
        candidate.x = hit.x;
        candidate.y = hit.y;
        candidate.levelOrSize = hit.level;
        copyPatch(scan.levelImages[hit.level] + (at - int64_t(kHalf) * width - kHalf), width, candidate.patch);
        candidate.mean = scan.meanImages[hit.level][at];
        candidate.invDev = scan.invDevImages[hit.level][at];
        candidate.score = hit.score;
    }
}

// work(s, t) for every slice s, t the thread that runs it.
void forSlices(WorkerPool* workers, int count, FunctionRef<void(int32_t, int)> work) {
    if (workers == nullptr) {
        for (int s = 0; s < count; ++s) work(s, 0);
        return;
    }
    workers->forEachOnThreads(count, work);
}

// The most tasks the candidates are written in, and the fewest candidates
// in one (short lists excepted).
constexpr int32_t kMaxWriteTasks = WorkerPool::kMaxOwnedTasks;
constexpr int32_t kMinWriteTask = 64;

// Cuts each slice's kept hits into tasks of at most a quarter of a thread's
// share and at least kMinWriteTask, each the own task of the thread that
// scanned the slice, whose cache holds the slice's pixels and statistics.
// Returns the task count; task i writes candidates [begins[i], begins[i + 1]).
int32_t planWriteTasks(const int32_t* first, const int32_t* kept, const int* scannedBy, int sliceCount, int32_t n,
                       int threads, int32_t* begins, int* owners) {
    const int32_t perTask = std::max({kMinWriteTask, (n + 4 * threads - 1) / (4 * threads),
                                      (n + kMaxWriteTasks - kFrameSlices - 1) / (kMaxWriteTasks - kFrameSlices)});
    int32_t tasks = 0;
    for (int s = 0; s < sliceCount; ++s) {
        for (int32_t i = 0; i < kept[s]; i += perTask) {
            begins[tasks] = first[s] + i;
            owners[tasks++] = scannedBy[s];
        }
    }
    begins[tasks] = n;
    return tasks;
}

// The scan, with bandWork on each band of rows when it is given, and
// afterWrite on each run written.
void scanWithSliceWork(const PyramidLevel levels[kLevelCount], const uint8_t* const levelImages[kLevelCount],
                       const float* const meanImages[kLevelCount], const float* const invDevImages[kLevelCount],
                       Candidate* candidates, int32_t capacity, int32_t& candidateCount, int32_t& dropped, float fb,
                       const ScratchBuffers& scratch, WorkerPool* workers,
                       const BandWork* bandWork, const CandidateRunWork* afterWrite) {
    const int sliceCount = frameSliceCount(workers != nullptr ? workers->threads() : 1);
    FrameSlice slices[kFrameSlices];
    planFrameSlices(levels, sliceCount, slices);
    const FirstStageScan scan{levels,    levelImages, meanImages, invDevImages, fb, &scratch,
                              firstStageBandFloats(levels[0].width), bandStride(levels[0].width), capacity};
    HitList lists[kFrameSlices];
    int scannedBy[kFrameSlices] = {};
    const int threads = workers != nullptr ? workers->threads() : 1;
    forSlices(workers, sliceCount, [&](int32_t s, int t) {
        scanSlice(scan, slices[s], s, sliceWorkingRows(threads, t, s), bandWork, lists[s]);
        scannedBy[s] = t;
    });

    // The slices' lists end to end are the scan's list; the first capacity
    // of them are kept.
    int32_t first[kFrameSlices];
    int32_t kept[kFrameSlices];
    int32_t n = 0;
    int64_t over = 0;
    for (int s = 0; s < sliceCount; ++s) {
        first[s] = n;
        kept[s] = std::min(lists[s].count, capacity - n);
        n += kept[s];
        over += lists[s].count - kept[s] + lists[s].over;
    }
    // The hits cluster in a few slices (faces, textured background), so a
    // slice's copying is cut into several tasks, which the threads that
    // finish their own help with.
    auto writeRun = [&](int32_t begin, int32_t end) {
        int s = 0;
        for (int32_t i = begin; i < end;) {
            while (i >= first[s] + kept[s]) ++s;
            const int32_t stop = std::min(end, first[s] + kept[s]);
            writeCandidates(scan, lists[s].hits + (i - first[s]), stop - i, candidates + i);
            i = stop;
        }
        if (afterWrite != nullptr) (*afterWrite)(candidates + begin, end - begin);
    };
    auto writeRange = [&](int32_t begin, int32_t end) {
        for (int32_t i = begin; i < end; i += kWrittenRun) writeRun(i, std::min(end, i + kWrittenRun));
    };
    if (workers == nullptr) {
        writeRange(0, n);
    } else {
        int32_t begins[kMaxWriteTasks + 1];
        int owners[kMaxWriteTasks];
        const int32_t tasks = planWriteTasks(first, kept, scannedBy, sliceCount, n, threads, begins, owners);
        workers->forEachOnThreads(
            tasks, [&](int32_t i, int) { writeRange(begins[i], begins[i + 1]); }, owners);
    }
    candidateCount = n;
    dropped = static_cast<int32_t>(std::min<int64_t>(over, INT32_MAX));
}

} // namespace

void scanFirstStage(const PyramidLevel levels[kLevelCount], const uint8_t* const levelImages[kLevelCount],
                    const float* const meanImages[kLevelCount], const float* const invDevImages[kLevelCount],
                    Candidate* candidates, int32_t capacity, int32_t& candidateCount, int32_t& dropped, float fb,
                    const ScratchBuffers& scratch, WorkerPool* workers) {
    scanWithSliceWork(levels, levelImages, meanImages, invDevImages, candidates, capacity, candidateCount, dropped,
                      fb, scratch, workers, nullptr, nullptr);
}

void computeStatisticsAndScan(const PyramidLevel levels[kLevelCount], const uint8_t* const levelImages[kLevelCount],
                              float* const meanImages[kLevelCount], float* const invDevImages[kLevelCount],
                              Candidate* candidates, int32_t capacity, int32_t& candidateCount, int32_t& dropped,
                              float fb, const ScratchBuffers& scratch, WorkerPool* workers,
                              const CandidateRunWork* afterWrite) {
    // A band's scores read the statistics of its own centre rows only, so
    // they are written band by band just before, and read from the cache:
    // a whole level's would not stay there.
    auto bandStatistics = [&](int rowsIndex, int level, int yBegin, int yEnd, bool resume) {
        levelWindowStatistics(levels, levelImages, meanImages, invDevImages, scratch, rowsIndex, level, yBegin, yEnd,
                              resume);
    };
    const BandWork statistics = bandStatistics;
    scanWithSliceWork(levels, levelImages, meanImages, invDevImages, candidates, capacity, candidateCount, dropped,
                      fb, scratch, workers, &statistics, afterWrite);
}

} // namespace facescan
