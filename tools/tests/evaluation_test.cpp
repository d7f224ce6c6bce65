#include <gtest/gtest.h>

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

} // namespace
} // namespace facescan::tools
