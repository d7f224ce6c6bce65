#include <gtest/gtest.h>

#include <array>

#include "tools/eval/evaluation.h"

namespace facescan::tools {
namespace {

TEST(Evaluation, MatchingCountsEachFaceOnce) {
    const std::vector<GroundTruthBox> faces{{0, 0, 10, 10}, {100, 100, 120, 120}};
    const struct {
        const char* what;
        std::vector<PhotoDetection> detections;
        double factor;
        int truePositives;
        int falsePositives;
    } cases[] = {
        {"exact hit", {{5, 5, 10, 1.0f}}, 1.0, 1, 0},
        {"two on one face: the lower score is false", {{5, 5, 10, 0.5f}, {5.5, 5, 10, 0.9f}}, 1.0, 1, 1},
        {"both faces", {{5, 5, 10, 1.0f}, {110, 110, 20, 1.0f}}, 1.0, 2, 0},
        {"too small without the factor", {{5, 5, 6, 1.0f}}, 1.0, 0, 1},
        {"the factor brings it to the face", {{5, 5, 6, 1.0f}}, 1.6, 1, 0},
        {"IoU just under a half", {{5, 5, 7, 1.0f}}, 1.0, 0, 1},
        {"far away", {{50, 50, 10, 1.0f}}, 1.0, 0, 1},
    };
    for (const auto& c : cases) {
        const MatchCount m = matchDetections(c.detections, faces, c.factor, 0.5);
        EXPECT_EQ(m.truePositives, c.truePositives) << c.what;
        EXPECT_EQ(m.falsePositives, c.falsePositives) << c.what;
    }
}

TEST(Evaluation, RatesAndPrecisionFromTheCurve) {
    const std::vector<CurvePoint> curve{{-1, 2, 0}, {0, 5, 3}, {1, 8, 12}, {2, 9, 60}};
    EXPECT_DOUBLE_EQ(detectionRateAt(curve, 10, 0), 0.2);
    EXPECT_DOUBLE_EQ(detectionRateAt(curve, 10, 10), 0.5);
    EXPECT_DOUBLE_EQ(detectionRateAt(curve, 10, 50), 0.8);
    EXPECT_DOUBLE_EQ(detectionRateAt(curve, 10, 167), 0.9);
    // Recall 0.2 at precision 1, 0.5 at 5/8, 0.8 at 0.4, 0.9 at 9/69.
    EXPECT_NEAR(averagePrecision(curve, 10), 0.2 * 1 + 0.3 * 0.625 + 0.3 * 0.4 + 0.1 * 9.0 / 69, 1e-12);
    EXPECT_DOUBLE_EQ(averagePrecision({}, 10), 0.0);
}

// Ranking: one point per distinct score, best first, ties counted
// together; the envelope keeps, for each false-positive count, the most
// faces found at any offset and threshold.
TEST(Evaluation, RankedPointsAndTheirEnvelope) {
    const std::vector<CurvePoint> points =
        rankedPoints({{0.5f, false}, {0.9f, true}, {0.5f, true}, {0.7f, false}, {0.2f, true}}, 1.0);
    const std::vector<std::array<int, 2>> expected = {{0, 0}, {1, 0}, {1, 1}, {2, 2}, {3, 2}}; // tp, fp
    ASSERT_EQ(points.size(), expected.size());
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].truePositives, expected[i][0]) << "point " << i;
        EXPECT_EQ(points[i].falsePositives, expected[i][1]) << "point " << i;
        EXPECT_EQ(points[i].offset, 1.0);
    }
    EXPECT_EQ(points[3].threshold, 0.5f);

    const std::vector<CurvePoint> envelope =
        upperEnvelope({{0, 1, 0}, {1, 3, 2}, {0, 2, 2}, {1, 2, 1}, {0, 3, 4}, {1, 5, 6}, {0, 4, 6}});
    std::vector<std::array<int, 2>> kept;
    for (const CurvePoint& p : envelope) kept.push_back({p.truePositives, p.falsePositives});
    EXPECT_EQ(kept, (std::vector<std::array<int, 2>>{{1, 0}, {2, 1}, {3, 2}, {5, 6}}));
}

// Dark pixels in a rectangle of the plot: where its labels are drawn.
int darkPixels(const io::RgbImage& image, int x0, int y0, int x1, int y1) {
    int dark = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) dark += image.pixels[(size_t(y) * image.width + x) * 3] < 100;
    return dark;
}

TEST(Evaluation, ThePlotsAxesCarryTitlesAndValues) {
    const io::RgbImage plot = curveImage({{0, 5, 10}, {0, 8, 40}}, 10, 200);
    ASSERT_EQ(plot.width, 640);
    ASSERT_EQ(plot.height, 480);
    // Beside the rate axis: the values 0% to 100% and the upright title.
    EXPECT_GT(darkPixels(plot, 20, 10, 75, 420), 400);
    EXPECT_GT(darkPixels(plot, 0, 150, 20, 300), 100);
    // Under the false-positive axis: 0 to 200 and the title.
    EXPECT_GT(darkPixels(plot, 60, 415, 630, 440), 150);
    EXPECT_GT(darkPixels(plot, 200, 440, 500, 470), 150);
    // Each value where its tick is: "100%" at the top, "200" at the right.
    EXPECT_GT(darkPixels(plot, 20, 10, 75, 32), 40);
    EXPECT_GT(darkPixels(plot, 590, 415, 640, 440), 20);
}

} // namespace
} // namespace facescan::tools
