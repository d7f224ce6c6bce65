// Overlap elimination: a detection closer (city-block) than a fifth of the
// larger size to a surviving one is folded into it, and the survivors are
// packed in their order.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "detector/overlap_elimination.h"
#include "tests/stage_support.h"

namespace facescan {
namespace {

using test::floatBits;

// x, y, size, with a weight, score and candidate index that tell the entries
// apart.
Detection entry(float x, float y, float size, int id) {
    return Detection{x, y, size, 100.0f + float(id), 0.5f + float(id), id, 0.5f + float(id)};
}

// Runs the step with working arrays of exactly the list's length.
std::vector<Detection> eliminate(std::vector<Detection> list) {
    int32_t count = int32_t(list.size());
    std::vector<uint8_t> removed(list.size());
    std::vector<int32_t> merged(list.size());
    eliminateOverlaps(list.data(), count, removed.data(), merged.data());
    EXPECT_GE(count, list.empty() ? 0 : 1);
    list.resize(size_t(count));
    return list;
}

struct OverlapCase {
    const char* name;
    std::vector<Detection> in;
    std::vector<Detection> out; // compared field by field, bit for bit
};

void expectSameList(const std::vector<Detection>& got, const std::vector<Detection>& expected, const char* name) {
    ASSERT_EQ(got.size(), expected.size()) << name;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(floatBits(got[i].x), floatBits(expected[i].x)) << name << ", entry " << i << " x " << got[i].x;
        EXPECT_EQ(floatBits(got[i].y), floatBits(expected[i].y)) << name << ", entry " << i << " y " << got[i].y;
        EXPECT_EQ(floatBits(got[i].size), floatBits(expected[i].size)) << name << ", entry " << i << " size " << got[i].size;
        EXPECT_EQ(floatBits(got[i].weight), floatBits(expected[i].weight)) << name << ", entry " << i << " weight";
        EXPECT_EQ(floatBits(got[i].score), floatBits(expected[i].score)) << name << ", entry " << i << " score";
        EXPECT_EQ(got[i].candidateIndex, expected[i].candidateIndex) << name << ", entry " << i << " candidate";
        EXPECT_EQ(floatBits(got[i].confidence), floatBits(expected[i].confidence)) << name << ", entry " << i << " confidence";
    }
}

Detection moved(Detection d, float x, float y, float size) {
    d.x = x;
    d.y = y;
    d.size = size;
    return d;
}

// Hand-made lists; every expected value is worked out from the averages.
TEST(OverlapEliminationTest, HandMadeLists) {
    const std::vector<OverlapCase> cases = {
        {"empty", {}, {}},
        {"one entry", {entry(10, 10, 20, 0)}, {entry(10, 10, 20, 0)}},
        // The lower index is folded into the higher one, which keeps its own
        // score, weight and candidate index and moves to the front.
        {"equal detections", {entry(50, 40, 30, 0), entry(50, 40, 30, 1)}, {entry(50, 40, 30, 1)}},
        // City-block distance 4, a fifth of the larger size 20: the test is strict.
        {"exactly a fifth apart", {entry(100, 100, 20, 0), entry(103, 101, 18, 1)},
         {entry(100, 100, 20, 0), entry(103, 101, 18, 1)}},
        {"exactly a fifth apart, larger second", {entry(100, 100, 18, 0), entry(103, 101, 20, 1)},
         {entry(100, 100, 18, 0), entry(103, 101, 20, 1)}},
        // A fifth of 20.5 is 4.1 > 4: folded, sizes (20.5 + 18) / 2.
        {"just inside a fifth", {entry(100, 100, 20.5f, 0), entry(103, 101, 18, 1)},
         {moved(entry(0, 0, 0, 1), 101.5f, 100.5f, 19.25f)}},
        // 0 into 1 (1 becomes the mean of 0 and 1), then 1 into 2, counted
        // once: x0/4 + x1/4 + x2/2 = 25 + 25.25 + 51, and so on.
        {"three-way fold",
         {entry(100, 50, 20, 0), entry(101, 52, 24, 1), entry(102, 51, 22, 2)},
         {moved(entry(0, 0, 0, 2), 101.25f, 51.0f, 22.0f)}},
        // 0 into 1 (101), 1 into 3 (102.5, two detections so far), then 2,
        // out of reach of 1, into 3 with a merge count of 2, not 3:
        // (2 x 102.5 + 105.5) / 3.
        {"merge count grows by one a fold",
         {entry(100, 50, 20, 0), entry(102, 50, 20, 1), entry(105.5f, 50, 20, 2), entry(104, 50, 20, 3)},
         {moved(entry(0, 0, 0, 3), 103.5f, 50, 20)}},
        {"size 0 is never merged", {entry(60, 60, 0, 0), entry(60, 60, 0, 1)}, {entry(60, 60, 0, 0), entry(60, 60, 0, 1)}},
        // The larger size decides: 0 folds into 1 at the average size 5.
        {"size 0 beside size 10", {entry(60, 60, 0, 0), entry(60, 60, 10, 1)}, {moved(entry(0, 0, 0, 1), 60, 60, 5)}},
        // 1 absorbs 0 and moves to 95.5, out of reach of 2, which its own
        // centre 97 would have been in.
        {"tests use the averaged centre",
         {entry(94, 80, 20, 0), entry(97, 80, 20, 1), entry(100.5f, 80, 20, 2)},
         {moved(entry(0, 0, 0, 1), 95.5f, 80, 20), entry(100.5f, 80, 20, 2)}},
        // Survivors keep their order; the far ones are untouched.
        {"order kept",
         {entry(10, 10, 20, 0), entry(200, 150, 40, 1), entry(202, 151, 40, 2), entry(300, 20, 25, 3)},
         {entry(10, 10, 20, 0), moved(entry(0, 0, 0, 2), 201, 150.5f, 40), entry(300, 20, 25, 3)}},
        // 0 folds into the lowest surviving entry that passes, 1 (now at
        // 101.5, out of reach of 2), not 2.
        {"first absorber wins", {entry(100, 100, 20, 0), entry(103, 100, 20, 1), entry(97, 100, 20, 2)},
         {moved(entry(0, 0, 0, 1), 101.5f, 100, 20), entry(97, 100, 20, 2)}},
        // 0 into 1 at 100.5; when the outer loop reaches 1 it is folded, at
        // its averaged centre, into 2: (99 + 100.5) / 2.
        {"an absorber is folded later", {entry(100, 100, 20, 0), entry(101, 100, 20, 1), entry(99, 100, 20, 2)},
         {moved(entry(0, 0, 0, 2), 99.75f, 100, 20)}},
    };
    for (const OverlapCase& c : cases) expectSameList(eliminate(c.in), c.out, c.name);
}

Detection scored(Detection d, float score) {
    d.score = score;
    d.confidence = score;
    return d;
}

Detection withConfidence(Detection d, float confidence) {
    d.confidence = confidence;
    return d;
}

// The survivor keeps its own score but takes the highest confidence of all
// that were folded into it, also through an absorber folded later.
TEST(OverlapEliminationTest, SurvivorTakesTheHighestConfidenceMergedIntoIt) {
    const std::vector<OverlapCase> cases = {
        {"a weaker absorber", {scored(entry(50, 40, 30, 0), 3.0f), scored(entry(50, 40, 30, 1), 1.0f)},
         {withConfidence(scored(entry(50, 40, 30, 1), 1.0f), 3.0f)}},
        {"a stronger absorber keeps its own", {scored(entry(50, 40, 30, 0), 1.0f), scored(entry(50, 40, 30, 1), 3.0f)},
         {scored(entry(50, 40, 30, 1), 3.0f)}},
        {"carried through a later fold",
         {scored(entry(100, 100, 20, 0), 5.0f), scored(entry(101, 100, 20, 1), 1.0f), scored(entry(99, 100, 20, 2), 2.0f)},
         {withConfidence(moved(scored(entry(0, 0, 0, 2), 2.0f), 99.75f, 100, 20), 5.0f)}},
        {"far apart, each its own",
         {scored(entry(10, 10, 20, 0), 4.0f), scored(entry(200, 10, 20, 1), 1.0f)},
         {scored(entry(10, 10, 20, 0), 4.0f), scored(entry(200, 10, 20, 1), 1.0f)}},
    };
    for (const OverlapCase& c : cases) expectSameList(eliminate(c.in), c.out, c.name);
}

// Every average in single precision: the second fold into entry 2, with a
// merge count of 2, is (2 x 100 + 101.061996) / 3, which is 100.354004 step
// by step in single precision and 100.353996 when rounded only once.  The
// positions are chosen so that 0 folds into 2, not 1, and 1 then into 2.
TEST(OverlapEliminationTest, FoldsRoundEveryStepToSinglePrecision) {
    const float x1 = 101.061996f;
    ASSERT_NE(float((2.0 * 100.0 + double(x1)) / 3.0), 100.354004f) << "the fixture must tell the precisions apart";
    const std::vector<Detection> out =
        eliminate({entry(98.5f, 97, 40, 0), entry(x1, 103, 40, 1), entry(101.5f, 100, 40, 2)});
    expectSameList(out, {moved(entry(0, 0, 0, 2), 100.354004f, 100.0f, 40.0f)}, "single-precision folds");
}

// The distance is formed in double: 3.99999976 + 1.8e-7 is just below 4 (a
// fifth of 20), but would round up to 4 in single precision and the two
// would be kept.
TEST(OverlapEliminationTest, DistanceIsComparedInDoublePrecision) {
    const float dx = 3.99999976f; // 4 - 2^-22
    const float dy = 1.78813934e-7f; // 1.5 x 2^-23
    ASSERT_EQ(dx + dy, 4.0f) << "the fixture must tell the precisions apart";
    ASSERT_LT(double(dx) + double(dy), 4.0);
    const std::vector<Detection> out = eliminate({entry(0, 0, 20, 0), entry(dx, dy, 20, 1)});
    ASSERT_EQ(out.size(), 1u) << "the two are closer than a fifth of the size";
    EXPECT_EQ(out[0].candidateIndex, 1);
    EXPECT_EQ(out[0].x, dx / 2.0f);
}

// Seeded lists: nothing is invented.  The survivors are entries that were
// put in, recognised by their candidate index, in their original order and
// with their own score and weight.
TEST(OverlapEliminationTest, SurvivorsAreAnOrderedSubset) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::vector<Detection> list;
        uint32_t x = seed;
        auto next = [&x](int range) {
            x = x * 1664525u + 1013904223u;
            return int((x >> 8) % uint32_t(range));
        };
        for (int i = 0; i < 300; ++i) list.push_back(entry(float(next(160)), float(next(120)), float(19 + next(60)), i));
        const std::vector<Detection> out = eliminate(list);
        ASSERT_FALSE(out.empty());
        EXPECT_LT(out.size(), list.size()) << "seed " << seed << ": 300 entries on 160 x 120 must overlap";
        for (size_t i = 1; i < out.size(); ++i)
            EXPECT_LT(out[i - 1].candidateIndex, out[i].candidateIndex) << "seed " << seed << ", entry " << i;
        for (const Detection& d : out) {
            const Detection& original = list[size_t(d.candidateIndex)];
            EXPECT_EQ(d.score, original.score) << "seed " << seed;
            EXPECT_EQ(d.weight, original.weight) << "seed " << seed;
        }
    }
}

} // namespace
} // namespace facescan
