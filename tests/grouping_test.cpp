// Grouping: touching live candidates of one level become one detection at
// their score-weighted centre, levels apart, groups numbered in candidate
// order, and never more groups kept than the detection list holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "detector/grouping.h"
#include "detector/worker_pool.h"
#include "tests/test_support.h"

namespace facescan {
namespace {

// One candidate as the tests write it. The default score of 1 makes a point live, so a case spells
// out a score only when it wants another weight or a dead point.
struct Point {
    int x, y, level;
    float score = 1.0f;
};

// Turns the points into the candidate array the grouping code reads, in the same order. The array
// has at least one element, so data() points at real storage even for an empty list. Callers must
// therefore pass the number of points as the count, not the size of this vector.
std::vector<Candidate> candidatesOf(const std::vector<Point>& points) {
    std::vector<Candidate> candidates(std::max<size_t>(points.size(), 1));
    for (size_t i = 0; i < points.size(); ++i) {
        // Fields the tests do not set start from their defaults, so they cannot differ between
        // runs.
        candidates[i] = Candidate{};
        candidates[i].x = points[i].x;
        candidates[i].y = points[i].y;
        // At this stage the field carries the pyramid level; the size in a detection is worked out
        // from it by the grouping.
        candidates[i].levelOrSize = points[i].level;
        candidates[i].score = points[i].score;
    }
    return candidates;
}

// The group of each live candidate, in candidate order, from the labelling.
std::vector<int> labelsOf(const std::vector<Point>& points, DetectorState& state, int frameHeight, int& groupCount) {
    const std::vector<Candidate> candidates = candidatesOf(points);
    // Both counts start at -1, which no correct result can equal. A labelling that returned early
    // without writing them would otherwise pass the cases that expect no groups.
    int32_t nodeCount = -1;
    groupCount = -1;
    labelGroups(candidates.data(), int32_t(points.size()), state.scratch.groupNodes, nodeCount, groupCount, frameHeight,
                state.scratch);
    std::vector<int> labels;
    // Only live candidates have a node, so the result can be shorter than points: three points
    // with a dead one in the middle give two labels. The labels are copied out because the next
    // call writes to the same scratch nodes.
    for (int32_t i = 0; i < nodeCount; ++i) labels.push_back(state.scratch.groupNodes[i].label);
    return labels;
}

// One labelling case. Points must be listed by level, then row, then column, and labels has no
// entry for a dead point, so its length also checks how many nodes were made.
struct GroupCase {
    const char* name;
    std::vector<Point> points; // in first-stage order: level, row, column
    std::vector<int> labels;   // group of each live point, in order
};

// Zero is the border value: a score has to be above it to count as live. Negative and not-a-number
// scores have a case of their own below.
constexpr float kDead = 0.0f;

// Small hand-made sets whose groups can be read off a sketch.
TEST(GroupingTest, TouchingCandidatesShareAGroup) {
    const GroupCase cases[] = {
        {"diagonal neighbours", {{10, 10, 0}, {11, 11, 0}}, {0, 0}},
        {"other diagonal", {{11, 10, 0}, {10, 11, 0}}, {0, 0}},
        {"two apart in a row", {{10, 10, 0}, {12, 10, 0}}, {0, 1}},
        {"two apart in a column", {{10, 10, 0}, {10, 12, 0}}, {0, 1}},
        {"knight's move", {{10, 10, 0}, {12, 11, 0}}, {0, 1}},
        {"column of three", {{10, 10, 0}, {10, 11, 0}, {10, 12, 0}}, {0, 0, 0}},
        {"same centre on two levels", {{10, 10, 0}, {10, 10, 1}}, {0, 1}},
        {"a dead candidate does not link", {{10, 10, 0}, {11, 10, 0, kDead}, {12, 10, 0}}, {0, 1}},
        {"negative and not-a-number scores are dead",
         {{10, 10, 0, -1.0f}, {11, 10, 0, std::numeric_limits<float>::quiet_NaN()}, {12, 10, 0}}, {0}},
        {"diagonal chain", {{10, 10, 0}, {11, 11, 0}, {12, 12, 0}, {13, 13, 0}, {14, 14, 0}}, {0, 0, 0, 0, 0}},
        // Row 5: 1, 5, 9; row 6: 4, 10.  The walk pairs 5 with 4 and 9 with 10.
        {"walk between rows pairs the right nodes",
         {{1, 5, 0}, {5, 5, 0}, {9, 5, 0}, {4, 6, 0}, {10, 6, 0}}, {0, 1, 2, 1, 2}},
        // The upper cursor must move past 1 to reach 3, the neighbour of 4.
        {"walk advances the upper row", {{1, 5, 0}, {3, 5, 0}, {4, 6, 0}}, {0, 1, 1}},
        // The lower cursor must move past 2; 10 then touches both 9 and 11.
        {"walk advances the lower row", {{10, 5, 0}, {2, 6, 0}, {9, 6, 0}, {11, 6, 0}}, {0, 1, 0, 0}},
        {"one above three", {{11, 10, 0}, {10, 11, 0}, {11, 11, 0}, {12, 11, 0}}, {0, 0, 0, 0}},
        {"zig-zag", {{10, 10, 0}, {14, 10, 0}, {11, 11, 0}, {13, 11, 0}, {12, 12, 0}}, {0, 0, 0, 0, 0}},
        // Two arms that meet only in the last row: one group, numbered by
        // its first member.
        {"U joined at the bottom",
         {{20, 10, 0}, {24, 10, 0}, {20, 11, 0}, {24, 11, 0},
          {20, 12, 0}, {21, 12, 0}, {22, 12, 0}, {23, 12, 0}, {24, 12, 0}},
         {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"top row first", {{30, 10, 0}, {10, 12, 0}}, {0, 1}},
        {"a group of level 0 comes before any of level 1", {{50, 40, 0}, {10, 10, 1}, {11, 10, 1}}, {0, 1, 1}},
        {"levels are joined separately", {{10, 10, 0}, {11, 10, 1}, {12, 10, 2}, {13, 10, 2}}, {0, 1, 2, 2}},
        {"first and last rows of the frame", {{9, 0, 0}, {10, 1, 0}, {9, 46, 0}, {9, 47, 0}}, {0, 0, 1, 1}},
        {"nothing alive", {{10, 10, 0, kDead}, {11, 10, 0, -2.0f}}, {}},
        {"no candidates", {}, {}},
    };
    // One state serves all the cases, so nodes and labels left by one case must not show up in the
    // next. The height of 48 makes row 47 the last row, which the first-and-last-rows case uses.
    test::LoadedState loaded(64, 48);
    for (const GroupCase& c : cases) {
        int groupCount = 0;
        const std::vector<int> labels = labelsOf(c.points, loaded.state, 48, groupCount);
        EXPECT_EQ(labels, c.labels) << c.name;
        // Labels run from 0 without gaps, so the highest plus one is the number of groups: 0, 1,
        // 2, 1, 2 means three. The empty list is handled apart because max_element would return
        // its end, which must not be dereferenced.
        const int expectedGroups = c.labels.empty() ? 0 : *std::max_element(c.labels.begin(), c.labels.end()) + 1;
        EXPECT_EQ(groupCount, expectedGroups) << c.name;
    }
}

// The 8-connected sets of a seeded cloud of points on a small grid, found
// by a plain flood fill and numbered by their first member.
std::vector<int> floodFillLabels(const std::vector<Point>& points) {
    // A label of -1 marks a point not reached yet. Scores are not looked at, so every point passed
    // in is taken as live.
    std::vector<int> labels(points.size(), -1);
    int next = 0;
    // Starts are tried in list order, so a set gets its number when its first member comes up.
    // That is the numbering the labelling has to match.
    for (size_t start = 0; start < points.size(); ++start) {
        if (labels[start] != -1) continue;
        // The braces make a list holding the one index start; parentheses would make start zeros
        // instead. The list is used as a stack, and the order of visits does not affect which
        // points end up together.
        std::vector<size_t> pending{start};
        labels[start] = next;
        while (!pending.empty()) {
            // The reference is into points, not pending, so it stays valid after the pop on the
            // next line.
            const Point& p = points[pending.back()];
            pending.pop_back();
            for (size_t j = 0; j < points.size(); ++j) {
                const Point& q = points[j];
                // Touching means at most one step in x and in y on the same level, diagonals
                // included. Points are labelled as they are pushed, so none is pushed twice and
                // the fill must end.
                if (labels[j] == -1 && q.level == p.level && std::abs(q.x - p.x) <= 1 && std::abs(q.y - p.y) <= 1) {
                    labels[j] = next;
                    pending.push_back(j);
                }
            }
        }
        ++next;
    }
    return labels;
}

// Checks the row-walking labelling against the slow flood fill, which compares every pair and so
// does not depend on the order of points.
TEST(GroupingTest, GroupsAreTheEightConnectedSets) {
    test::LoadedState loaded(64, 48);
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        // Densities from sparse to packed, on three levels of a 16 x 12 area.
        const std::vector<uint8_t> noise = test::noiseImage(16, 36, seed);
        // The threshold runs from 40 to 190 in steps of 25: seed 7 gives 40, seed 6 gives 190. A
        // higher threshold keeps more points.
        const int threshold = 40 + int(seed % 7) * 25;
        std::vector<Point> points;
        // The nesting yields the level, row, column order that the labelling needs. The noise
        // image is 36 rows high, 12 for each level, so level 1, y 2, x 3 reads element (12 + 2) x
        // 16 + 3 = 227.
        for (int level = 0; level < 3; ++level)
            for (int y = 0; y < 12; ++y)
                for (int x = 0; x < 16; ++x)
                    if (noise[size_t((level * 12 + y) * 16 + x)] < threshold) points.push_back({9 + x, 9 + y, level});
        int groupCount = 0;
        const std::vector<int> labels = labelsOf(points, loaded.state, 48, groupCount);
        const std::vector<int> expected = floodFillLabels(points);
        ASSERT_EQ(labels, expected) << "seed " << seed << ", " << points.size() << " points";
        EXPECT_EQ(groupCount, expected.empty() ? 0 : *std::max_element(expected.begin(), expected.end()) + 1)
            << "seed " << seed;
    }
}

// Level scale factors, powers of 1/0.75 rounded at every step, and the
// window size of each level.
TEST(GroupingTest, LevelScaleAndWindowSize) {
    // Each entry is the one before divided by 0.75, for example 1.3333334 / 0.75 = 1.7777778.
    const float scale[kLevelCount] = {1.0f,      1.3333334f, 1.7777778f, 2.3703704f, 3.1604939f, 4.2139916f,
                                      5.6186557f, 7.491541f,  9.988721f,  13.318295f, 17.757727f, 23.67697f};
    // The 19-pixel window times the level's scale: on level 2, 19 x 1.7777778 = 33.77778.
    const float size[kLevelCount] = {19.0f,      25.333334f,  33.77778f,  45.037037f, 60.049385f, 80.06584f,
                                     106.754456f, 142.33928f, 189.78569f, 253.04759f, 337.39682f, 449.86243f};
    float computed[kLevelCount];
    fillLevelScale(computed);
    test::LoadedState loaded(64, 48);
    for (int level = 0; level < kLevelCount; ++level) {
        EXPECT_FLOAT_EQ(computed[level], scale[level]) << "level " << level;
        // With a single member the weighted centre is the member itself, so the detection shows
        // the scale alone: x must be 10 times the level's scale.
        std::vector<Candidate> one = candidatesOf({{10, 10, level, 0.5f}});
        int32_t dropped = -1;
        groupCandidates(one.data(), 1, loaded.state.detections, loaded.state.detectionCapacity, loaded.state.detectionCount, 48, dropped,
                        loaded.state.scratch);
        // Stops here if nothing was written, since detections[0] would still hold the record of
        // the level before.
        ASSERT_EQ(loaded.state.detectionCount, 1) << "level " << level;
        EXPECT_FLOAT_EQ(loaded.state.detections[0].size, size[level]) << "level " << level;
        EXPECT_FLOAT_EQ(loaded.state.detections[0].x, 10.0f * scale[level]) << "level " << level;
        EXPECT_EQ(dropped, 0);
    }
    // The comparisons above allow a few units in the last place; these two levels must match to
    // the bit.
    EXPECT_EQ(computed[0], 1.0f);
    EXPECT_EQ(computed[1], 1.3333334f);
}

// One group and the record it must give. In the expected values weight is the sum of the live
// scores and score is the highest: scores 1 and 3 give weight 4 and score 3.
struct RecordCase {
    const char* name;
    std::vector<Point> points;
    Detection expected; // x, y, size, weight, score, member count
};

TEST(GroupingTest, GroupRecordIsTheScoreWeightedCentre) {
    const RecordCase cases[] = {
        {"one member on level 0", {{40, 30, 0, 0.5f}}, {40.0f, 30.0f, 19.0f, 0.5f, 0.5f, 1}},
        // 40 x 1.7777778 and 30 x 1.7777778, rounded to single precision.
        {"one member on level 2", {{40, 30, 2, 0.5f}}, {71.111115f, 53.333332f, 33.77778f, 0.5f, 0.5f, 1}},
        // (10 x 1 + 11 x 3) / 4.
        {"two members weighted by score", {{10, 20, 0, 1.0f}, {11, 20, 0, 3.0f}}, {10.75f, 20.0f, 19.0f, 4.0f, 3.0f, 2}},
        // (10 x 2 + 11 x 1 + 10 x 1) / 4 and (20 x 2 + 20 x 1 + 21 x 1) / 4.
        {"three members", {{10, 20, 0, 2.0f}, {11, 20, 0, 1.0f}, {10, 21, 0, 1.0f}}, {10.25f, 20.25f, 19.0f, 4.0f, 2.0f, 3}},
        {"dead members are left out", {{10, 20, 0, 0.25f}, {11, 20, 0, kDead}, {11, 21, 0, 0.75f}},
         {10.75f, 20.75f, 19.0f, 1.0f, 0.75f, 2}},
    };
    test::LoadedState loaded(64, 48);
    for (const RecordCase& c : cases) {
        const std::vector<Candidate> candidates = candidatesOf(c.points);
        int32_t dropped = -1;
        const int32_t groups = groupCandidates(candidates.data(), int32_t(c.points.size()), loaded.state.detections, loaded.state.detectionCapacity,
                                               loaded.state.detectionCount, 48, dropped, loaded.state.scratch);
        ASSERT_EQ(groups, 1) << c.name;
        ASSERT_EQ(loaded.state.detectionCount, 1) << c.name;
        const Detection& d = loaded.state.detections[0];
        // The centre comes from products and a division, so it is compared with a small rounding
        // tolerance. Size, weight and score are compared exactly, as the cases use scores that add
        // up without rounding.
        EXPECT_FLOAT_EQ(d.x, c.expected.x) << c.name;
        EXPECT_FLOAT_EQ(d.y, c.expected.y) << c.name;
        EXPECT_EQ(d.size, c.expected.size) << c.name;
        EXPECT_EQ(d.weight, c.expected.weight) << c.name;
        EXPECT_EQ(d.score, c.expected.score) << c.name;
        // In a grouped detection this field holds the number of live members, not an index.
        EXPECT_EQ(d.candidateIndex, c.expected.candidateIndex) << c.name;
        EXPECT_EQ(dropped, 0) << c.name;
    }
    // The one-member level-2 case exactly: 40 x 1.7777778 is 71.111115 in
    // single precision.
    const std::vector<Candidate> one = candidatesOf({{40, 30, 2, 0.5f}});
    int32_t dropped = 0;
    groupCandidates(one.data(), 1, loaded.state.detections, loaded.state.detectionCapacity, loaded.state.detectionCount, 48, dropped,
                    loaded.state.scratch);
    EXPECT_EQ(loaded.state.detections[0].x, 71.111115f);
}

TEST(GroupingTest, NoLiveCandidateGivesNoDetection) {
    test::LoadedState loaded(64, 48);
    // A leftover count from an earlier frame: the call has to reset it to 0, not leave it alone
    // when there is nothing to add.
    loaded.state.detectionCount = 17;
    const std::vector<Candidate> candidates = candidatesOf({{10, 10, 0, kDead}, {30, 30, 1, -1.0f}});
    int32_t dropped = -1;
    EXPECT_EQ(groupCandidates(candidates.data(), 2, loaded.state.detections, loaded.state.detectionCapacity, loaded.state.detectionCount, 48, dropped,
                              loaded.state.scratch),
              0);
    EXPECT_EQ(loaded.state.detectionCount, 0);
    EXPECT_EQ(dropped, 0);
    // Same array with a count of 0, so the early end is reached through the count and not through
    // dead scores.
    EXPECT_EQ(groupCandidates(candidates.data(), 0, loaded.state.detections, loaded.state.detectionCapacity, loaded.state.detectionCount, 48, dropped,
                              loaded.state.scratch),
              0);
    EXPECT_EQ(loaded.state.detectionCount, 0);
}

// Isolated candidates, two pixels apart on level 0: one group each.  The
// list keeps the first 10000 groups in group order and counts the rest.
TEST(GroupingTest, DetectionListKeepsTheFirstGroupsAndCountsTheRest) {
    struct CapCase {
        int32_t groups;
        int32_t kept;
        int32_t dropped;
    };
    // Just below the limit, at it, one over, and far over. Kept and dropped add up to the number
    // of groups each time.
    const CapCase cases[] = {{9999, 9999, 0}, {10000, 10000, 0}, {10001, 10000, 1}, {12000, 10000, 2000},
                             {50000, 10000, 40000}};
    test::LoadedState loaded(640, 480);
    std::vector<Point> points;
    // 300 points a row, two pixels apart both ways, so none touch; the last lies in row 341,
    // inside the 480-row frame. Scores cycle through 1, 2 and 3 to help tell neighbours apart:
    // point 301 is at (11, 11) with score 2.
    for (int i = 0; i < 50000; ++i) points.push_back({9 + 2 * (i % 300), 9 + 2 * (i / 300), 0, 1.0f + float(i % 3)});
    const std::vector<Candidate> candidates = candidatesOf(points);
    for (const CapCase& c : cases) {
        int32_t dropped = -1;
        // Passing only the first c.groups candidates gives exactly that many groups. The return
        // value counts all groups found, including those that did not fit in the list.
        const int32_t groups = groupCandidates(candidates.data(), c.groups, loaded.state.detections, loaded.state.detectionCapacity,
                                               loaded.state.detectionCount, 480, dropped, loaded.state.scratch);
        EXPECT_EQ(groups, c.groups) << c.groups << " groups";
        EXPECT_EQ(loaded.state.detectionCount, c.kept) << c.groups << " groups";
        EXPECT_EQ(dropped, c.dropped) << c.groups << " groups";
        // One point per group on level 0, where the scale is 1, makes detection i equal to point
        // i. A kept group out of order would show up here. The checks are fatal so that one shift
        // does not print thousands of failures.
        for (int32_t i = 0; i < loaded.state.detectionCount; ++i) {
            const Detection& d = loaded.state.detections[i];
            ASSERT_EQ(d.x, float(points[size_t(i)].x)) << c.groups << " groups, detection " << i;
            ASSERT_EQ(d.y, float(points[size_t(i)].y)) << c.groups << " groups, detection " << i;
            ASSERT_EQ(d.weight, points[size_t(i)].score) << c.groups << " groups, detection " << i;
            ASSERT_EQ(d.candidateIndex, 1) << c.groups << " groups, detection " << i;
        }
    }
}

// Random lists over every level, dense enough that groups sprawl over many
// rows, grouped with and without helper threads (and with a list too short
// for every group): the same nodes, labels and detections, bit for bit.
TEST(GroupingTest, LevelsGroupedSideBySideGiveTheSameResult) {
    const int width = 160, height = 120;
    test::LoadedState loaded(width, height);
    DetectorState& state = loaded.state;
    // The fixed seed makes the lists repeatable, and the generator runs on across trials and
    // thread counts, so each trial gets fresh numbers. Unsigned arithmetic wraps by definition, so
    // the sequence is the same on every platform.
    uint32_t seed = 99;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int threads : {2, 3, 4}) {
        WorkerPool pool(threads);
        for (int trial = 0; trial < 4; ++trial) {
            SCOPED_TRACE(testing::Message() << threads << " threads, trial " << trial);
            std::vector<Point> points;
            for (int level = 0; level < kLevelCount; ++level) {
                // The side of the filled square halves every two levels: 40 on levels 0 and 1, 20
                // on levels 2 and 3, down to 1 on level 10.
                const int side = std::max(1, 40 >> (level / 2));
                // About a third of the places get a candidate, and some of those are dead,
                // including any whose random score comes out as 0. Rows and columns are visited in
                // order, so the list stays sorted.
                for (int y = 0; y < side && y < height; ++y)
                    for (int x = 0; x < side; ++x)
                        if (next() % 3 == 0)
                            points.push_back({x + 10, y, level, next() % 4 == 0 ? kDead : float(next() % 100) * 0.01f});
            }
            const std::vector<Candidate> candidates = candidatesOf(points);
            const int32_t count = int32_t(points.size());
            int32_t nodes[2], groups[2];
            std::vector<GroupNode> labelled[2];
            // Run 0 works without a pool and is the reference; run 1 gets the helper threads.
            for (int run = 0; run < 2; ++run) {
                labelGroups(candidates.data(), count, state.scratch.groupNodes, nodes[run], groups[run], height,
                            state.scratch, run == 0 ? nullptr : &pool);
                // Copied before the next run, which writes to the same scratch nodes.
                labelled[run].assign(state.scratch.groupNodes, state.scratch.groupNodes + nodes[run]);
            }
            // The counts must agree before the memory comparison below, which takes its length
            // from the first run and would read past the end of a shorter second one.
            ASSERT_EQ(nodes[0], nodes[1]);
            ASSERT_EQ(groups[0], groups[1]);
            ASSERT_GT(groups[0], 2 * kLevelCount) << "the lists must have groups on every level";
            EXPECT_EQ(std::memcmp(labelled[0].data(), labelled[1].data(), labelled[0].size() * sizeof(GroupNode)), 0);
            // The second capacity is half the groups found, so the list fills up and the choice of
            // which groups to keep must not depend on the threads either.
            for (int32_t capacity : {state.detectionCapacity, groups[0] / 2}) {
                std::vector<Detection> detections[2];
                int32_t kept[2], dropped[2];
                for (int run = 0; run < 2; ++run) {
                    // The return value stays the full number of groups for both capacities; only
                    // kept and dropped change.
                    EXPECT_EQ(groupCandidates(candidates.data(), count, state.detections, capacity, kept[run], height,
                                              dropped[run], state.scratch, run == 0 ? nullptr : &pool),
                              groups[0]);
                    detections[run].assign(state.detections, state.detections + kept[run]);
                }
                ASSERT_EQ(kept[0], kept[1]) << "capacity " << capacity;
                EXPECT_EQ(dropped[0], dropped[1]) << "capacity " << capacity;
                // Comparing bytes is stricter than comparing floats: a sum added up in another
                // order could differ in its last bit and would fail here.
                EXPECT_EQ(std::memcmp(detections[0].data(), detections[1].data(), detections[0].size() * sizeof(Detection)),
                          0)
                    << "capacity " << capacity;
            }
        }
    }
}

} // namespace
} // namespace facescan
