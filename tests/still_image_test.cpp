// Still pictures: the sizes the detector runs them at and the merging of
// the passes' boxes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/still_image.h"

namespace facescan::io {
namespace {

struct PassCase {
    const char* name;
    ImageSize original;
    StillOptions options;
    std::vector<ImageSize> passes;
};

TEST(StillImageTest, PassesFollowThePictureAndTheOptions) {
    const StillOptions twoPhases{};
    const StillOptions onePhase{{0, 0}, 1, 1};
    const StillOptions live{{640, 480}, 1, 1};
    const StillOptions upscaled{{0, 0}, 2, 2};
    const std::vector<PassCase> cases = {
        // Small pictures: their own size, then shrunk by 0.866 (rounded).
        {"small, two phases", {400, 300}, twoPhases, {{400, 300}, {346, 260}}},
        {"small, one phase", {400, 300}, onePhase, {{400, 300}}},
        // Three pyramids interleaved: shrunk by 0.75^(1/3) and 0.75^(2/3).
        {"small, three phases", {400, 300}, StillOptions{{0, 0}, 1, 3}, {{400, 300}, {363, 273}, {330, 248}}},
        // Its short side exceeds the largest window, but fitted to 640 x 480
        // it is hardly smaller than the second phase: no third pass.
        {"no live pass when the picture already fits", {600, 500}, twoPhases, {{600, 500}, {520, 433}}},
        // A short side above 450 and a live fit smaller than the second
        // phase: the large faces get their own pass.
        {"large picture, three passes", {1600, 1200}, twoPhases, {{1600, 1200}, {1386, 1039}, {640, 480}}},
        // Beyond Full HD's pixel count the picture is shrunk to it.
        {"huge picture shrunk to the bound", {4000, 3000}, onePhase, {{1662, 1247}}},
        {"fitted as the live program", {1280, 960}, live, {{640, 480}}},
        {"fitted, never enlarged", {320, 240}, live, {{320, 240}}},
        {"upscaled", {100, 80}, upscaled, {{200, 160}, {173, 139}}},
        {"a line of pixels", {5000, 1}, twoPhases, {{5000, 1}, {4330, 1}}},
    };
    for (const PassCase& c : cases) {
        const std::vector<ImageSize> passes = planPasses(c.original, c.options);
        ASSERT_EQ(passes.size(), c.passes.size()) << c.name;
        for (size_t i = 0; i < passes.size(); ++i) {
            EXPECT_EQ(passes[i].width, c.passes[i].width) << c.name << ", pass " << i;
            EXPECT_EQ(passes[i].height, c.passes[i].height) << c.name << ", pass " << i;
        }
    }
    EXPECT_LE(int64_t(1662) * 1247, kMaxStillPixels);
    EXPECT_GT(int64_t(1663) * 1248, kMaxStillPixels);
}

StillBox box(double left, double top, double side, float confidence, int pass, int index) {
    return StillBox{left, top, side, side, confidence / 2, confidence, pass, index};
}

struct MergeCase {
    const char* name;
    std::vector<StillBox> in;
    std::vector<int> kept; // pass * 100 + index of the boxes kept, in order
};

TEST(StillImageTest, MergeKeepsTheMostConfidentOfOverlappingBoxes) {
    // Two 10 x 10 squares offset by d overlap (10 - d) / (10 + d): 0.3 at
    // d = 70 / 13, which is about 5.385.
    const std::vector<MergeCase> cases = {
        {"empty", {}, {}},
        {"the other pass is more confident", {box(0, 0, 10, 1.0f, 0, 0), box(1, 1, 10, 2.0f, 1, 0)}, {100}},
        {"disjoint boxes are both kept", {box(0, 0, 10, 1.0f, 0, 0), box(50, 0, 10, 2.0f, 1, 0)}, {100, 0}},
        {"IoU 0.3 or more is one face", {box(0, 0, 10, 1.0f, 0, 0), box(5.38, 0, 10, 2.0f, 1, 0)}, {100}},
        {"IoU just under 0.3 is two", {box(0, 0, 10, 1.0f, 0, 0), box(5.39, 0, 10, 2.0f, 1, 0)}, {100, 0}},
        {"equal confidence: the first pass wins", {box(1, 1, 10, 1.0f, 1, 0), box(0, 0, 10, 1.0f, 0, 3)}, {3}},
        // Only kept boxes suppress: 1 is dropped by 0, so 2, which overlaps
        // 1 but not 0, stays.
        {"a dropped box suppresses nothing",
         {box(0, 0, 10, 3.0f, 0, 0), box(4, 0, 10, 2.0f, 1, 0), box(8, 0, 10, 1.0f, 0, 1)},
         {0, 1}},
        // Within one pass too.
        {"same pass", {box(0, 0, 10, 1.0f, 0, 0), box(0.5, 0, 10, 0.5f, 0, 1)}, {0}},
    };
    for (const MergeCase& c : cases) {
        std::vector<int> kept;
        for (const StillBox& b : mergePasses(c.in)) kept.push_back(b.pass * 100 + b.index);
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

// A detection of the mirrored working picture lands upright in the
// original, scaled per axis.
TEST(StillImageTest, BoxesMapBackToTheOriginal) {
    Detection d{};
    d.x = 29.5f; // upright centre 40 - 29.5 - 0.5 = 10
    d.y = 9.5f;  // centre 10
    d.size = 8.0f;
    d.score = 1.5f;
    d.confidence = 2.5f;
    const StillBox b = stillBox(d, {40, 30}, {80, 90}, 1, 7);
    EXPECT_DOUBLE_EQ(b.left, (10.0 - 4.0) * 2.0);
    EXPECT_DOUBLE_EQ(b.top, (10.0 - 4.0) * 3.0);
    EXPECT_DOUBLE_EQ(b.width, 16.0);
    EXPECT_DOUBLE_EQ(b.height, 24.0);
    EXPECT_EQ(b.score, 1.5f);
    EXPECT_EQ(b.confidence, 2.5f);
    EXPECT_EQ(b.pass, 1);
    EXPECT_EQ(b.index, 7);
}

} // namespace
} // namespace facescan::io
