// Every stage from the grey conversion to the first-stage scan over many
// frame sizes, odd ones included, from 1 x 1 to the 640 x 480 capacity.  Each
// frame runs on a state loaded for exactly its own size, with the
// half-resolution images swapped for buffers of exactly (W >> k) x (H >> k)
// bytes, so that the sanitizer build sees any access outside an image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "detector/first_stage.h"
#include "detector/grey_conversion.h"
#include "detector/half_pyramid.h"
#include "detector/kernels.h"
#include "detector/scale_pyramid.h"
#include "detector/window_statistics.h"
#include "tests/kernel_tables.h"
#include "tests/test_support.h"

namespace facescan {
namespace {

std::vector<std::pair<int, int>> sweepSizes() {
    std::vector<std::pair<int, int>> sizes;
    for (int h = 1; h <= 40; ++h)
        for (int w = 1; w <= 40; ++w) sizes.emplace_back(w, h);
    // A coarse grid up to the capacity, odd sizes and the last two of each
    // dimension included.
    const int widths[] = {1, 19, 41, 97, 160, 257, 320, 449, 577, 639, 640};
    const int heights[] = {1, 19, 43, 97, 120, 240, 359, 479, 480};
    for (int h : heights)
        for (int w : widths)
            if (w > 40 || h > 40) sizes.emplace_back(w, h);
    return sizes;
}

// Puts exactly sized half-resolution images in place of the loader's, which
// are rounded up, and gives the loader's back before the state is released.
class ExactHalfImages {
public:
    ExactHalfImages(DetectorState& state, int w, int h) : state_(state) {
        for (int k = 0; k < kHalfCount; ++k) {
            storage_[k].assign(size_t(w >> k) * size_t(h >> k), 0);
            loaderImages_[k] = state.halfImages[k];
            state.halfImages[k] = storage_[k].data();
        }
    }
    ~ExactHalfImages() {
        for (int k = 0; k < kHalfCount; ++k) state_.halfImages[k] = loaderImages_[k];
    }
    ExactHalfImages(const ExactHalfImages&) = delete;
    ExactHalfImages& operator=(const ExactHalfImages&) = delete;

private:
    DetectorState& state_;
    std::vector<uint8_t> storage_[kHalfCount];
    uint8_t* loaderImages_[kHalfCount];
};

struct SweepResult {
    int candidates = 0;
    int nonFlatWindows = 0;
};

void runStages(DetectorState& state, const std::vector<uint8_t>& frame, int w, int h, SweepResult& result);

void runFrame(int w, int h, SweepResult& result) {
    test::LoadedState loaded(w, h);
    DetectorState& state = loaded.state;
    EXPECT_TRUE(isLoaded(state));
    if (!isLoaded(state)) return;

    ExactHalfImages exact(state, w, h);

    std::vector<uint8_t> frame = test::noiseImage(3 * w, h, uint32_t(w * 65537 + h));
    // The scalar kernels and every vector table on the same buffers; all
    // give the same list.
    std::vector<Candidate> scalarList;
    for (const DetectorKernels* table : test::kernelTablesToTest()) {
        const bool scalar = table == &kScalarKernels;
        SCOPED_TRACE(testing::Message() << table->name << " kernels");
        useKernels(table);
        runStages(state, frame, w, h, result);
        useKernels(nullptr);
        if (testing::Test::HasFatalFailure()) return;
        // With a threshold every score passes, the list holds every window
        // that is not flat, up to the capacity.
        EXPECT_EQ(result.candidates, std::min(result.nonFlatWindows, kCandidateCapacity));
        if (w < kWindow || h < kWindow) {
            EXPECT_EQ(result.candidates, 0) << "a frame smaller than a window";
        }
        if (scalar) {
            scalarList.assign(state.candidates, state.candidates + state.candidateCount);
            continue;
        }
        ASSERT_EQ(size_t(state.candidateCount), scalarList.size());
        for (size_t i = 0; i < scalarList.size(); ++i) {
            const Candidate& a = scalarList[i];
            const Candidate& b = state.candidates[i];
            ASSERT_TRUE(a.x == b.x && a.y == b.y && a.levelOrSize == b.levelOrSize && a.mean == b.mean &&
                        a.invDev == b.invDev && a.score == b.score &&
                        std::memcmp(a.patch, b.patch, sizeof a.patch) == 0)
                << "candidate " << i << " differs between the kernel tables";
        }
    }
}

void runStages(DetectorState& state, const std::vector<uint8_t>& frame, int w, int h, SweepResult& result) {
    result = SweepResult{};
    convertToGrey(frame.data(), w, h, state.levelImages[0]);
    std::memcpy(state.halfImages[0], state.levelImages[0], size_t(w) * size_t(h));
    fillLevelTable(state.levels, w, h);
    buildHalfPyramid(w, h, state.halfImages);
    buildScalePyramid(state.levels, state.levelImages, state.halfImages, state.scratch.sourceColumns);
    computeWindowStatistics(state.levels, state.levelImages, state.meanImages, state.invDevImages, state.scratch);
    scanFirstStage(state.levels, state.levelImages, state.meanImages, state.invDevImages, state.candidates, state.candidateCapacity,
                   state.candidateCount, state.droppedCandidates, 1e6f, state.scratch);

    EXPECT_EQ(state.levels[0].width, w);
    EXPECT_EQ(state.levels[0].height, h);
    for (int k = 0; k < kLevelCount; ++k) {
        const PyramidLevel capacity = capacityLevelSize(w, h, k);
        EXPECT_EQ(state.levels[k].width, capacity.width) << "level " << k;
        EXPECT_EQ(state.levels[k].height, capacity.height) << "level " << k;
        const int lw = state.levels[k].width, lh = state.levels[k].height;
        for (int y = 9; y <= lh - 10; ++y)
            for (int x = 9; x <= lw - 10; ++x) result.nonFlatWindows += state.invDevImages[k][y * lw + x] > 0.0f;
    }
    result.candidates = state.candidateCount;
    for (int i = 0; i < state.candidateCount; ++i) {
        const Candidate& c = state.candidates[i];
        ASSERT_GE(c.levelOrSize, 0);
        ASSERT_LT(c.levelOrSize, kLevelCount);
        const PyramidLevel level = state.levels[c.levelOrSize];
        ASSERT_GE(level.width, kWindow) << "candidate on a level narrower than a window";
        ASSERT_GE(level.height, kWindow) << "candidate on a level lower than a window";
        ASSERT_GE(c.x, 9);
        ASSERT_LE(c.x, level.width - 10);
        ASSERT_GE(c.y, 9);
        ASSERT_LE(c.y, level.height - 10);
        ASSERT_GT(c.invDev, 0.0f);
        ASSERT_GT(c.score, 0.0f);
    }
}

TEST(FrameSizeSweepTest, EveryStageStaysInsideItsBuffers) {
    int framesWithCandidates = 0;
    for (auto [w, h] : sweepSizes()) {
        SCOPED_TRACE(testing::Message() << w << " x " << h);
        SweepResult result;
        runFrame(w, h, result);
        framesWithCandidates += result.candidates > 0;
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(framesWithCandidates, 0);
}

} // namespace
} // namespace facescan
