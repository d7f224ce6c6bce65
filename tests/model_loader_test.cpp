// Loading of the model: scalars truncated and clamped, stages quantised and
// transposed, short or damaged stages reported, buffers sized by the
// capacity, and the release.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "model/model_loader.h"
#include "tests/test_support.h"

namespace facescan {
namespace {

using test::lines;
using test::scalar;
using test::stageVariables;
using test::TempFile;

// Passed in as stored values, since a MAT scalar is a double and can hold both: a count of NaN has
// to load as 0, an infinite one has to saturate.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The tests compare the loader's lines as whole strings, so this text has to match the message
// character for character, quotes and full stop included.
std::string notFound(const std::string& name) {
    return "Did not find the variable \"" + name + "\" inside the datafile.";
}

// What reading element (0,0) of an empty matrix reports: with no rows and no columns the upper
// bounds are -1. In the expectations below it follows notFound() for an absent scalar but not for
// an absent weight matrix.
const std::string kEmptyIndex = "A(0,0) is not valid, needs to lie in [0,-1]x[0,-1].";

// One unit whose 361 weights are given for the first inputs and 0 after.
std::vector<double> unitWeights(const std::vector<double>& first) {
    // Starts from zeros, so positions past the end of first need no further step. The copy has no
    // bound of its own: first may hold at most 361 values.
    std::vector<double> w(kWindowPixels, 0.0);
    for (size_t j = 0; j < first.size(); ++j) w[j] = first[j];
    return w;
}

// Appends well-formed stages 1 to count with one unit apiece, four variables to a stage, the unit
// count first and the bias last. The weights shift with k, from k / 361 to (360 + k) / 361, so no
// two stages are alike.
void appendStages(std::vector<MatVariable>& variables, int count) {
    for (int k = 1; k <= count; ++k) {
        std::vector<double> w(kWindowPixels);
        for (int j = 0; j < kWindowPixels; ++j) w[j] = (j + k) / 361.0;
        for (MatVariable& v : stageVariables(k, 1, w, {1.0}, 0.0)) variables.push_back(v);
    }
}

// Loads a small-capacity state from the variables and keeps what the
// loader wrote to the error stream.
class ModelLoaderTest : public testing::Test {
protected:
    // Runs after failed assertions too, and also after tests that have released the state
    // themselves, so releaseModel() has to accept a state that is already empty.
    void TearDown() override { releaseModel(state); }

    // Writes the variables to the temporary file, loads it and returns what went to stderr, split
    // into lines; the loader's own result goes to loaded. It does not release what the state held
    // before, so a test that loads twice calls releaseModel() in between. The default 40 x 30
    // keeps the buffers small.
    std::vector<std::string> load(const std::vector<MatVariable>& variables, int width = 40, int height = 30) {
        test::writeModel(file.path(), variables);
        testing::internal::CaptureStderr();
        loaded = loadModel(state, file.path().c_str(), width, height);
        return lines(testing::internal::GetCapturedStderr());
    }

    TempFile file{"model.mat"};
    // Value-initialised, so that TearDown() has a defined state to release even when a test stops
    // before its first load.
    DetectorState state{};
    bool loaded = false;
};

// Leaves the size arguments out to pin the default, then writes to the far end of the buffers to
// show they were really allocated for it. The model has no stages, so nothing but the capacity
// matters.
TEST_F(ModelLoaderTest, DefaultCapacityIs640x480) {
    test::writeModel(file.path(), {scalar("fb", 1.0), scalar("nfullstages", 0)});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(loadModel(state, file.path().c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A level is the capacity times 0.75 to the power k, rounded to nearest, and not 3/4 of the
    // rounded level before it. Level 7 tells the two apart: 640 x 0.75^7 = 85.4 gives 85, while
    // 3/4 of 114 is 85.5 and would give 86.
    const int expected[kLevelCount][2] = {{640, 480}, {480, 360}, {360, 270}, {270, 203}, {203, 152}, {152, 114},
                                          {114, 85},  {85, 64},   {64, 48},   {48, 36},   {36, 27},   {27, 20}};
    for (int k = 0; k < kLevelCount; ++k) {
        EXPECT_EQ(state.levels[k].width, expected[k][0]) << "level " << k;
        EXPECT_EQ(state.levels[k].height, expected[k][1]) << "level " << k;
    }
    EXPECT_EQ(state.capacityWidth, 640);
    EXPECT_EQ(state.capacityHeight, 480);
    EXPECT_TRUE(isLoaded(state));
    // The last byte of every buffer of the capacity sizes is writable.
    for (int k = 0; k < kLevelCount; ++k) {
        // Index of the level's last pixel, 307199 for level 0. A buffer that is one element short
        // turns the writes below into heap overflows, which the sanitizer build reports.
        const int64_t last = int64_t(expected[k][0]) * expected[k][1] - 1;
        state.levelImages[k][last] = 1;
        state.meanImages[k][last] = 1.0f;
        state.invDevImages[k][last] = 1.0f;
    }
    // Odd halves are rounded up here, 15 to 8, so the buffers cover the floored sizes the half
    // pyramid writes: at k = 6 that is 10 x 7 inside 10 x 8, at k = 7 it is 5 x 3 inside 5 x 4.
    const int half[kHalfCount][2] = {{640, 480}, {320, 240}, {160, 120}, {80, 60},
                                     {40, 30},   {20, 15},   {10, 8},    {5, 4}};
    for (int k = 0; k < kHalfCount; ++k) state.halfImages[k][half[k][0] * half[k][1] - 1] = 1;
    // Up to 640 x 480 the two lists have their fixed capacities; the parameterised test below
    // covers how they grow beyond that.
    state.candidates[kCandidateCapacity - 1].score = 1.0f;
    state.detections[kDetectionCapacity - 1].score = 1.0f;
}

// One capacity with the level sizes and list lengths it must lead to. They are written out as
// numbers, not computed, so the test does not repeat the loader's arithmetic.
struct CapacityCase {
    int width;
    int height;
    int levels[kLevelCount][2];
    int32_t candidates; // list capacities: the design's up to 640 x 480, by pixel count beyond
    int32_t detections;
};

// Takes the parameter through WithParamInterface because ModelLoaderTest is already a
// testing::Test; TestWithParam would bring in that base a second time.
class ModelLoaderCapacityTest : public ModelLoaderTest, public testing::WithParamInterface<CapacityCase> {};

// Checks the sizes in the table and then writes the last element of the images and lists, so a
// table that is right over buffers that are too small is caught as well.
TEST_P(ModelLoaderCapacityTest, LevelTableHoldsTheCapacitySizes) {
    const CapacityCase& c = GetParam();
    EXPECT_EQ(load({scalar("fb", 0), scalar("nfullstages", 0)}, c.width, c.height), std::vector<std::string>{});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(state.capacityWidth, c.width);
    EXPECT_EQ(state.capacityHeight, c.height);
    for (int k = 0; k < kLevelCount; ++k) {
        EXPECT_EQ(state.levels[k].width, c.levels[k][0]) << "level " << k;
        EXPECT_EQ(state.levels[k].height, c.levels[k][1]) << "level " << k;
        // At 1 x 1 the levels from 3 on are 0 x 0, since 0.75^3 = 0.42 rounds to 0. The maximum
        // keeps the index at 0 there, which also requires an empty level to have a buffer of at
        // least one element.
        const int64_t pixels = std::max<int64_t>(int64_t(c.levels[k][0]) * c.levels[k][1], 1);
        state.levelImages[k][pixels - 1] = 1;
        state.meanImages[k][pixels - 1] = 1.0f;
    }
    EXPECT_EQ(state.candidateCapacity, c.candidates);
    EXPECT_EQ(state.detectionCapacity, c.detections);
    state.candidates[c.candidates - 1].score = 1.0f;
    state.detections[c.detections - 1].score = 1.0f;
    // The scratch arrays follow the lists they serve: groupNodes needs an entry per candidate,
    // mergeCount one per detection. Growing a list without its scratch array would fail here.
    state.scratch.groupNodes[c.candidates - 1].label = 0;
    state.scratch.mergeCount[c.detections - 1] = 0;
}

// Beyond 307200 pixels the lists grow in proportion, rounded up. 641 x 480 is 307680 pixels: 50000
// x 307680 / 307200 = 50078.1 gives 50079, and 10000 x the same ratio = 10015.6 gives 10016.
// Smaller frames keep 50000 and 10000.
INSTANTIATE_TEST_SUITE_P(
    Capacities, ModelLoaderCapacityTest,
    testing::Values(
        CapacityCase{160, 120, {{160, 120}, {120, 90}, {90, 68}, {68, 51}, {51, 38}, {38, 28},
                                {28, 21}, {21, 16}, {16, 12}, {12, 9}, {9, 7}, {7, 5}}, 50000, 10000},
        CapacityCase{320, 240, {{320, 240}, {240, 180}, {180, 135}, {135, 101}, {101, 76}, {76, 57},
                                {57, 43}, {43, 32}, {32, 24}, {24, 18}, {18, 14}, {14, 10}}, 50000, 10000},
        CapacityCase{1, 1, {{1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {0, 0},
                            {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 50000, 10000},
        // 1280 x 720 is three times 640 x 480; one pixel more than 640 x 480
        // rounds up.
        CapacityCase{1280, 720, {{1280, 720}, {960, 540}, {720, 405}, {540, 304}, {405, 228}, {304, 171},
                                 {228, 128}, {171, 96}, {128, 72}, {96, 54}, {72, 41}, {54, 30}}, 150000, 30000},
        CapacityCase{641, 480, {{641, 480}, {481, 360}, {361, 270}, {270, 203}, {203, 152}, {152, 114},
                                {114, 85}, {86, 64}, {64, 48}, {48, 36}, {36, 27}, {27, 20}}, 50079, 10016}),
    [](const testing::TestParamInfo<CapacityCase>& info) {
        // GoogleTest accepts letters, digits and underscores in a parameter name, so the sizes are
        // joined by a plain x without spaces.
        return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
    });

// The stage is read before the buffers are allocated, so its messages come ahead of the refusal.
// The file holds a threshold of 2 and one stage; finding zeros afterwards shows that a refused
// load clears what it had already read.
TEST_F(ModelLoaderTest, UnusableCapacityIsRefused) {
    // The pair -5 x -5 has a positive product of 25, so a check on the pixel count alone would let
    // it through.
    for (const auto& size : {std::pair{0, 480}, std::pair{640, 0}, std::pair{-5, -5}}) {
        const auto errors = load({scalar("fb", 2.0), scalar("nfullstages", 1), scalar("net01_nhidden", 0),
                                  scalar("net01_bias", 1.0)},
                                 size.first, size.second);
        // nhidden 0 looks up its (absent) weight matrices.
        const std::vector<std::string> expected = {
            notFound("net01_winput"), notFound("net01_whidden"),
            "Failed to allocate the detector buffers for frames of " + std::to_string(size.first) + " x " +
                std::to_string(size.second) + " pixels."};
        EXPECT_EQ(errors, expected);
        EXPECT_FALSE(loaded);
        EXPECT_FALSE(isLoaded(state));
        EXPECT_EQ(state.nfullstages, 0);
        EXPECT_EQ(state.fb, 0.0f);
    }
}

// A file that cannot be opened still counts as a successful load, of a cascade with no stages and
// threshold 0. A caller cannot tell this from the return value; the error stream is where it
// shows.
TEST_F(ModelLoaderTest, MissingFileGivesAnEmptyCascade) {
    TempFile missing("missing.mat");
    testing::internal::CaptureStderr();
    loaded = loadModel(state, missing.path().c_str(), 40, 30);
    // The two index lines come from reading fb and nfullstages. No "Did not find" line precedes
    // them, unlike for a variable absent from a file that did open.
    const std::vector<std::string> expected = {"Could not open the file " + missing.path(), kEmptyIndex,
                                               kEmptyIndex};
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), expected);
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(isLoaded(state));
    EXPECT_EQ(state.fb, 0.0f);
    EXPECT_EQ(state.nfullstages, 0);
}

// A count as the file stores it, the count the loader keeps and the lines
// it writes.
struct CountCase {
    // Names the case in the test list through LabelName and in failure output through PrintTo().
    const char* label;
    double stored;
    int32_t expected;
    std::vector<std::string> errors;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of CountCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.label;
}

class ModelLoaderStageCountTest : public ModelLoaderTest, public testing::WithParamInterface<CountCase> {};

// The file holds 12 well-formed stages, so only the stage count can speak.
TEST_P(ModelLoaderStageCountTest, TruncatedClampedAndReported) {
    // The stored count is a double, cut towards zero, and the result is then limited to 0 to 10.
    // Values below 0 become 0 without a message; values above 10 are reported with the truncated
    // count.
    const CountCase& c = GetParam();
    std::vector<MatVariable> variables = {scalar("fb", 0.5), scalar("nfullstages", c.stored)};
    // Two stages more than the loader keeps: the counts 11 and 12.5 then name stages that do
    // exist, and no missing-variable line can mix with the message under test.
    appendStages(variables, 12);
    EXPECT_EQ(load(variables), c.errors);
    EXPECT_EQ(state.nfullstages, c.expected);
    // Slots past the kept count must read as having no units, even though the file holds stages
    // for two numbers beyond the limit.
    for (int k = 0; k < kMaxStages; ++k) EXPECT_EQ(state.stages[k].nhidden, k < c.expected ? 1 : 0) << "stage " << k + 1;
}

// 10.99 is the upper edge without a message, as it truncates to 10. 12.5 is reported as 12, so the
// message carries the truncated value and not the stored one; 1e12 and infinity both show as
// 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Counts, ModelLoaderStageCountTest,
    testing::Values(CountCase{"3.9", 3.9, 3, {}}, CountCase{"-0.9", -0.9, 0, {}}, CountCase{"-1", -1, 0, {}},
                    CountCase{"NaN", kNaN, 0, {}}, CountCase{"10.99", 10.99, 10, {}},
                    CountCase{"-1e12", -1e12, 0, {}}, CountCase{"-inf", -kInf, 0, {}},
                    CountCase{"11", 11, 10, {"The model has 11 stages; only the first 10 are loaded."}},
                    CountCase{"12.5", 12.5, 10, {"The model has 12 stages; only the first 10 are loaded."}},
                    CountCase{"1e12 saturates", 1e12, 10,
                               {"The model has 2147483647 stages; only the first 10 are loaded."}},
                    CountCase{"inf saturates", kInf, 10,
                               {"The model has 2147483647 stages; only the first 10 are loaded."}}),
    test::LabelName{});

// Converting a double outside the int32 range, or NaN, is undefined in C++, so the function has to
// decide these cases before it casts. -2147483648.9 is still in range because its fraction is
// dropped first; -2147483649 is not. The minimum is spelled -2147483647 - 1 because 2147483648
// does not fit an int.
TEST(ModelLoaderTruncateTest, NaNIsZeroAndRangeSaturates) {
    const struct {
        double value;
        int32_t expected;
    } cases[] = {{0.0, 0},
                 {-0.0, 0},
                 {2.999, 2},
                 {-2.999, -2},
                 {kNaN, 0},
                 {-kNaN, 0},
                 {2147483646.9, 2147483646},
                 {2147483647.0, 2147483647},
                 {2147483648.0, 2147483647},
                 {1e300, 2147483647},
                 {kInf, 2147483647},
                 {-2147483648.9, -2147483647 - 1},
                 {-2147483649.0, -2147483647 - 1},
                 {-kInf, -2147483647 - 1}};
    for (const auto& c : cases) EXPECT_EQ(truncateToInt32(c.value), c.expected) << "value " << c.value;
}

// The threshold is narrowed from double to float, so the expected value is the float nearest 0.1.
// Unlike a count, a NaN threshold is kept as NaN and not turned into 0.
TEST_F(ModelLoaderTest, ThresholdRoundsToSinglePrecision) {
    load({scalar("fb", 0.1), scalar("nfullstages", 0)});
    EXPECT_EQ(state.fb, static_cast<float>(0.1));
    // Gives back the first load's buffers before the same state is filled again.
    releaseModel(state);
    load({scalar("fb", kNaN), scalar("nfullstages", 0)});
    EXPECT_TRUE(std::isnan(state.fb));
}

// Shares CountCase with the stage-count tests; here the count is a stage's number of hidden units.
class ModelLoaderHiddenCountTest : public ModelLoaderTest, public testing::WithParamInterface<CountCase> {};

// The file holds weights for 2 units; the bias is read whatever happens.
TEST_P(ModelLoaderHiddenCountTest, TruncatedAndChecked) {
    const CountCase& c = GetParam();
    std::vector<double> winput(2 * kWindowPixels, 0.25);
    auto variables = stageVariables(1, 2, winput, {1.0, 2.0}, 0.75);
    // Element 0 is the stage's unit count. It has to be replaced before the next line inserts two
    // variables at the front and shifts the positions.
    variables[0] = scalar("net01_nhidden", c.stored);
    variables.insert(variables.begin(), {scalar("fb", 0), scalar("nfullstages", 1)});
    EXPECT_EQ(load(variables), c.errors);
    const NetStage& stage = state.stages[0];
    EXPECT_EQ(stage.nhidden, c.expected);
    EXPECT_EQ(stage.bias, 0.75f);
    // The five weight tables stand or fall together: with no units they are null, with units they
    // are not. The kernels' extra tables must not outlive a rejected stage.
    EXPECT_EQ(stage.inputWeights == nullptr, c.expected == 0);
    EXPECT_EQ(stage.wideWeights == nullptr, c.expected == 0);
    EXPECT_EQ(stage.scaledWeights == nullptr, c.expected == 0);
    EXPECT_EQ(stage.laneWeights == nullptr, c.expected == 0);
    EXPECT_EQ(stage.quadWeights == nullptr, c.expected == 0);
    if (c.expected == 0) {
        EXPECT_EQ(stage.dequantScale, 0.0f);
    }
}

// The need is count x 361 input weights. 3 units need 1083 against 722 stored; 2147483647 units
// need 775241596567, which would overflow 32 bits. 1.9 becomes 1 unit and leaves half the stored
// weights unused without a message. A count that truncates to 0 is silent too, while one of -1 or
// lower is reported.
INSTANTIATE_TEST_SUITE_P(
    Counts, ModelLoaderHiddenCountTest,
    testing::Values(
        CountCase{"2", 2, 2, {}}, CountCase{"1.9", 1.9, 1, {}}, CountCase{"0", 0, 0, {}},
        CountCase{"NaN", kNaN, 0, {}}, CountCase{"-0.5", -0.5, 0, {}},
        CountCase{"-3", -3, 0, {"Stage 1 has -3 hidden units; it is loaded with none."}},
        CountCase{"-1e10 saturates", -1e10, 0, {"Stage 1 has -2147483648 hidden units; it is loaded with none."}},
        CountCase{"3: weights too short", 3, 0,
                   {"Stage 1 needs 1083 input weights and 3 hidden weights but the file holds 722 and 2; it is "
                    "loaded with no hidden units."}},
        CountCase{"1e10 saturates", 1e10, 0,
                   {"Stage 1 needs 775241596567 input weights and 2147483647 hidden weights but the file holds 722 "
                    "and 2; it is loaded with no hidden units."}}),
    test::LabelName{});

// A stage 1 that claims 2 units but whose matrices are incomplete, with the lines the loader must
// write for it.
struct ShortCase {
    const char* label;
    std::vector<MatVariable> weights; // the stage's winput and whidden, as stored
    std::vector<std::string> errors;
};

void PrintTo(const ShortCase& c, std::ostream* os) {
    *os << c.label;
}

class ModelLoaderShortStageTest : public ModelLoaderTest, public testing::WithParamInterface<ShortCase> {};

// A short stage is not an error for the load as a whole: it loses its units, keeps its bias and
// does not stop the stage after it.
TEST_P(ModelLoaderShortStageTest, LoadedWithoutHiddenUnits) {
    const ShortCase& c = GetParam();
    std::vector<MatVariable> variables = {scalar("fb", 0), scalar("nfullstages", 2), scalar("net01_nhidden", 2)};
    variables.insert(variables.end(), c.weights.begin(), c.weights.end());
    variables.push_back(scalar("net01_bias", -1.5));
    appendStages(variables, 2);
    // The helper has just appended two stages of four variables. This erases the first four of
    // those eight, the well-formed stage 1, which would otherwise stand in the file beside the
    // damaged one.
    variables.erase(variables.end() - 8, variables.end() - 4); // keep stage 2 only
    EXPECT_EQ(load(variables), c.errors);
    const NetStage& stage = state.stages[0];
    EXPECT_EQ(stage.nhidden, 0);
    EXPECT_EQ(stage.inputWeights, nullptr);
    EXPECT_EQ(stage.hiddenWeights, nullptr);
    EXPECT_EQ(stage.weightSum, nullptr);
    EXPECT_EQ(stage.weightSquareSum, nullptr);
    EXPECT_EQ(stage.dequantScale, 0.0f);
    EXPECT_EQ(stage.bias, -1.5f); // its output is its bias
    EXPECT_EQ(state.stages[1].nhidden, 1) << "the next stage still loads";
}

// Two units need 2 x 361 = 722 input weights. The cases append the counts the file really holds.
const std::string kShortLine = "Stage 1 needs 722 input weights and 2 hidden weights but the file holds ";

// The check goes by the number of elements and covers both matrices, so one value missing from
// either is enough to reject the stage. An absent matrix counts as 0 elements and adds its own
// "Did not find" line first.
INSTANTIATE_TEST_SUITE_P(
    Stages, ModelLoaderShortStageTest,
    testing::Values(
        ShortCase{"winput one element short",
                  {MatVariable{"net01_winput", 1, 721, std::vector<double>(721, 0.5)},
                   MatVariable{"net01_whidden", 2, 1, {1, 1}}},
                  {kShortLine + "721 and 2; it is loaded with no hidden units."}},
        ShortCase{"winput with one row",
                  {MatVariable{"net01_winput", 1, 361, std::vector<double>(361, 0.5)},
                   MatVariable{"net01_whidden", 2, 1, {1, 1}}},
                  {kShortLine + "361 and 2; it is loaded with no hidden units."}},
        ShortCase{"whidden one element short",
                  {MatVariable{"net01_winput", 2, 361, std::vector<double>(722, 0.5)},
                   MatVariable{"net01_whidden", 1, 1, {1}}},
                  {kShortLine + "722 and 1; it is loaded with no hidden units."}},
        ShortCase{"winput missing",
                  {MatVariable{"net01_whidden", 2, 1, {1, 1}}},
                  {notFound("net01_winput"), kShortLine + "0 and 2; it is loaded with no hidden units."}},
        ShortCase{"both missing", {},
                  {notFound("net01_winput"), notFound("net01_whidden"),
                   kShortLine + "0 and 0; it is loaded with no hidden units."}}),
    test::LabelName{});

// Runs the loader on one unit with the given first inputs and returns stage 1.
class ModelLoaderQuantisationTest : public ModelLoaderTest {
protected:
    // The returned reference points into the fixture's state, so it is of no use after
    // releaseModel(). Callers in a loop release the state before the next call, as load() does
    // not.
    const NetStage& loadUnit(const std::vector<double>& first) {
        std::vector<MatVariable> variables = {scalar("fb", 0), scalar("nfullstages", 1)};
        for (MatVariable& v : stageVariables(1, 1, unitWeights(first), {0.5}, 0.0)) variables.push_back(v);
        EXPECT_EQ(load(variables), std::vector<std::string>{});
        return state.stages[0];
    }
};

// Inputs 0 to 18 are window column 0, so input j < 19 lands at position 19 j.
TEST_F(ModelLoaderQuantisationTest, RoundsHalvesAwayFromZero) {
    // The factor is 127 over the largest magnitude, and the stored scale is its inverse. In the
    // first case it is 127 / 0.5 = 254: 0.25 gives 63.5 and so 64, 0.001 gives 0.254 and so 0. In
    // the last the largest is 3, the factor 42.33, and 0.75 gives 31.75 and so 32.
    const struct {
        std::vector<double> weights;
        std::vector<int> expected;
        float scale;
    } cases[] = {
        {{0.25, -0.25, 0.5, -0.5, 0.001}, {64, -64, 127, -127, 0}, static_cast<float>(1.0 / 254.0)},
        {{62.5, -62.5, 0.5, -0.5, 127, -126.5, 0.49}, {63, -63, 1, -1, 127, -127, 0}, 1.0f},
        {{-3, 1, 0.75, -0.75}, {-127, 42, 32, -32}, static_cast<float>(1.0 / (127.0 / 3.0))},
    };
    for (const auto& c : cases) {
        const NetStage& stage = loadUnit(c.weights);
        ASSERT_EQ(stage.nhidden, 1);
        EXPECT_EQ(stage.dequantScale, c.scale);
        for (size_t j = 0; j < c.expected.size(); ++j)
            EXPECT_EQ(stage.inputWeights[19 * j], c.expected[j]) << "weight " << c.weights[j];
        // Ends the use of stage: the next round loads into the same state.
        releaseModel(state);
    }
}

// With a largest weight of 0 the factor 127 / 0 has no finite value, so the scale has to be set to
// 0 separately; otherwise an infinity or NaN would reach the units' sums.
TEST_F(ModelLoaderQuantisationTest, AllZeroWeightsGiveZeroScale) {
    const NetStage& stage = loadUnit({});
    EXPECT_EQ(stage.dequantScale, 0.0f);
    // -0.0 compares equal to 0.0, so the check above cannot see the sign.
    EXPECT_FALSE(std::signbit(stage.dequantScale));
    for (int p = 0; p < kWindowPixels; ++p) EXPECT_EQ(stage.inputWeights[p], 0) << "position " << p;
    EXPECT_EQ(stage.weightSum[0], 0.0f);
    EXPECT_EQ(stage.weightSquareSum[0], 0.0f);
}

TEST_F(ModelLoaderQuantisationTest, NonFiniteWeightsQuantiseToZero) {
    // The non-finite values are inputs 1, 3 and 4, hence positions 19, 57 and 76. Nothing is
    // asserted about the finite weights beside them.
    const NetStage& stage = loadUnit({0.5, kNaN, 0.25, kInf, -kInf, -0.5});
    EXPECT_EQ(stage.inputWeights[19], 0) << "NaN";
    EXPECT_EQ(stage.inputWeights[57], 0) << "infinity";
    EXPECT_EQ(stage.inputWeights[76], 0) << "minus infinity";
}

// A not-a-number never becomes the largest weight, so the others keep the
// scale of the largest finite one.
TEST_F(ModelLoaderQuantisationTest, NaNDoesNotSetTheScale) {
    // NaN stands both first and last, so neither the start nor the end of the search for the
    // maximum may pick it up. The maximum stays 0.5 and the factor 254, which takes 0.25 to 64 and
    // 0.5 to 127.
    const NetStage& stage = loadUnit({kNaN, 0.25, 0.5, kNaN});
    EXPECT_EQ(stage.dequantScale, static_cast<float>(1.0 / 254.0));
    EXPECT_EQ(stage.inputWeights[0], 0);
    EXPECT_EQ(stage.inputWeights[19], 64);
    EXPECT_EQ(stage.inputWeights[38], 127);
}

// Two units stored as rows of a 2 x 361 matrix: unit u, input j at linear
// position u + 2 j.  With a largest weight of 127 the quantised values are
// the weights themselves, so the transposition can be read off directly.
TEST_F(ModelLoaderTest, UnitsAreReadByRowAndTransposedToRowMajor) {
    // The values run from -127 to 127, and weight(0, 0) is -127, so the largest magnitude is 127
    // and the factor exactly 1. Whole numbers then pass through quantisation unchanged.
    auto weight = [](int u, int j) { return double((j * 7 + u * 31) % 255 - 127); };
    std::vector<double> winput(2 * kWindowPixels);
    for (int u = 0; u < 2; ++u)
        for (int j = 0; j < kWindowPixels; ++j) winput[u + 2 * j] = weight(u, j);
    std::vector<MatVariable> variables = {scalar("fb", 0), scalar("nfullstages", 1)};
    for (MatVariable& v : stageVariables(1, 2, winput, {0.1, -2.5}, 0.3)) variables.push_back(v);
    EXPECT_EQ(load(variables), std::vector<std::string>{});

    const NetStage& stage = state.stages[0];
    ASSERT_EQ(stage.nhidden, 2);
    EXPECT_EQ(stage.dequantScale, 1.0f);
    for (int u = 0; u < 2; ++u)
        for (int r = 0; r < kWindow; ++r)
            for (int c = 0; c < kWindow; ++c)
                ASSERT_EQ(stage.inputWeights[u * kWindowPixels + 19 * r + c], weight(u, r + 19 * c))
                    << "unit " << u << " row " << r << " column " << c;
    // The examples that pin the direction of the transposition.
    EXPECT_EQ(stage.inputWeights[1], weight(0, 19));
    // Input 1 of the file is row 1 of column 0, which is position 19 once rows come first. The
    // value is 7 - 127 = -120; without the transposition weight(0, 19) = 133 - 127 = 6 would stand
    // here.
    EXPECT_EQ(stage.inputWeights[19], weight(0, 1));
    EXPECT_EQ(stage.inputWeights[0], weight(0, 0));
    EXPECT_EQ(stage.inputWeights[360], weight(0, 360));
    // Hidden weights and the bias are not quantised, just rounded to single precision.
    EXPECT_EQ(stage.hiddenWeights[0], static_cast<float>(0.1));
    EXPECT_EQ(stage.hiddenWeights[1], -2.5f);
    EXPECT_EQ(stage.bias, static_cast<float>(0.3));
}

// The vector kernels' tables hold the transposed quantised weights: widened
// to 16 bits with the last 9 moved to the end of the unit's 368 behind 7
// zeros, and times the stage's scale in single precision with 7 zeros
// after them.
TEST_F(ModelLoaderTest, KernelTablesHoldTheTransposedWeights) {
    // Divided by 50, the largest magnitude is 2.54 and the scale about 0.02. With a scale of 1 a
    // table that forgot to multiply by it would still pass.
    auto weight = [](int u, int j) { return double((j * 7 + u * 31) % 255 - 127) / 50.0; };
    std::vector<double> winput(2 * kWindowPixels);
    for (int u = 0; u < 2; ++u)
        for (int j = 0; j < kWindowPixels; ++j) winput[u + 2 * j] = weight(u, j);
    std::vector<MatVariable> variables = {scalar("fb", 0), scalar("nfullstages", 1)};
    for (MatVariable& v : stageVariables(1, 2, winput, {0.1, -2.5}, 0.3)) variables.push_back(v);
    EXPECT_EQ(load(variables), std::vector<std::string>{});

    const NetStage& stage = state.stages[0];
    ASSERT_EQ(stage.nhidden, 2);
    for (int u = 0; u < 2; ++u) {
        const int8_t* q = stage.inputWeights + u * kWindowPixels;
        const int16_t* wide = stage.wideWeights + u * kWideUnitStride;
        const float* scaled = stage.scaledWeights + u * kWideUnitStride;
        for (int i = 0; i < kWideUnitStride; ++i) {
            // Slots 352 to 358 are zero and slots 359 to 367 hold weights 352 to 360. The last
            // sixteen slots thus line up with pixels 345 to 360, and the zeros keep pixels 345 to
            // 351, already met in slots 345 to 351, from counting twice.
            const int16_t expectedWide = i < 352 ? q[i] : i < 359 ? 0 : q[i - 7];
            ASSERT_EQ(wide[i], expectedWide) << "unit " << u << ", 16-bit weight " << i;
            // This table keeps the plain pixel order, with its zeros at the end in slots 361 to
            // 367. The two tables share a stride but not a layout.
            const float expectedScaled = i < kWindowPixels ? float(q[i]) * stage.dequantScale : 0.0f;
            // Compares the bits, so the product must be the exact single-precision one, and a zero
            // of the wrong sign would fail too.
            ASSERT_EQ(std::memcmp(&scaled[i], &expectedScaled, sizeof(float)), 0)
                << "unit " << u << ", scaled weight " << i << ": " << scaled[i] << " against " << expectedScaled;
        }
    }
    // Sixteen units side by side, four pixels each: the two units in the
    // first two lanes, zeros past the 361 pixels and in the other lanes.
    for (int j = 0; j < kLaneChunks; ++j)
        for (int lane = 0; lane < kLaneUnits; ++lane)
            for (int b = 0; b < 4; ++b) {
                // Pixel 360 is byte 0 of chunk 90, so the three bytes after it are padding and
                // must be 0.
                const int i = 4 * j + b;
                const int8_t expected = lane < 2 && i < kWindowPixels ? stage.inputWeights[lane * kWindowPixels + i] : 0;
                // The order is chunk, then unit, then byte. Pixel 5 of unit 1 has j = 1 and b = 1
                // and lies at (1 x 16 + 1) x 4 + 1 = 69.
                ASSERT_EQ(stage.laneWeights[(j * kLaneUnits + lane) * 4 + b], expected)
                    << "lane " << lane << ", pixel " << i;
            }
    // Four units' blocks of 16 pixels side by side: the two units first,
    // the last block the 16 pixels that end the window with zeros for the
    // 7 the block before holds, zeros for the other two units.
    for (int b = 0; b < kQuadBlocks; ++b)
        for (int lane = 0; lane < kQuadUnits; ++lane)
            for (int c = 0; c < 16; ++c) {
                // The last block starts at 361 - 16 = 345 instead of the next multiple of 16, 352,
                // so that reading sixteen pixels does not run past the window.
                const int pixel = (b + 1 < kQuadBlocks ? 16 * b : kWindowPixels - 16) + c;
                // Pixels 345 to 351 already belong to the block covering 336 to 351. Their weights
                // are zeroed in the last block, or they would enter the sum twice.
                const bool counted = b + 1 == kQuadBlocks && c < 7;
                const int8_t expected = lane < 2 && !counted ? stage.inputWeights[lane * kWindowPixels + pixel] : 0;
                // The order is block, then unit, then byte: unit 1, block 2, byte 3 lies at (2 x 4
                // + 1) x 16 + 3 = 147 and holds the weight of pixel 35.
                ASSERT_EQ(stage.quadWeights[(b * kQuadUnits + lane) * 16 + c], expected)
                    << "unit " << lane << ", block " << b << ", byte " << c;
            }
}

// The sums run over the unquantised weights in the file's input order, each
// term and each partial sum rounded to single precision.
TEST_F(ModelLoaderTest, WeightSumsUseTheUnquantisedWeightsInInputOrder) {
    // In input order the two large weights cancel before the ones are
    // added; in row-major order 18 ones vanish next to the first of them.
    std::vector<double> winput(kWindowPixels, 1.0);
    // Floats near 1e8 are 8 apart, so adding 1 to such a sum changes nothing. That makes the
    // result depend on how many ones are added between the two large weights.
    winput[0] = 1e8;
    winput[1] = -1e8;
    std::vector<MatVariable> variables = {scalar("fb", 0), scalar("nfullstages", 1)};
    for (MatVariable& v : stageVariables(1, 1, winput, {1.0}, 0.0)) variables.push_back(v);
    load(variables);

    float sum = 0.0f;
    float squareSum = 0.0f;
    int quantisedSum = 0;
    float rowMajorSum = 0.0f;
    for (int j = 0; j < kWindowPixels; ++j) {
        sum = sum + static_cast<float>(winput[j]);
        // The square is formed in double and rounded once before it is added; squaring a rounded
        // float could give another last digit.
        squareSum = squareSum + static_cast<float>(winput[j] * winput[j]);
        quantisedSum += state.stages[0].inputWeights[j];
        // Walks the weights by rows. The second large weight then comes at step 19, after 18 ones
        // have been lost, and the sum is 341 instead of 359.
        rowMajorSum = rowMajorSum + static_cast<float>(winput[(j % 19) * 19 + j / 19]);
    }
    ASSERT_NE(sum, rowMajorSum) << "the fixture must tell the two orders apart";
    EXPECT_EQ(sum, 359.0f);
    EXPECT_EQ(state.stages[0].weightSum[0], sum);
    EXPECT_EQ(state.stages[0].weightSquareSum[0], squareSum);
    // The quantised weights are 127, -127 and zeros, because 1 x 127 / 1e8 rounds to 0. Their sum
    // is 0, so a loader that summed them would be caught.
    EXPECT_NE(state.stages[0].weightSum[0], static_cast<float>(quantisedSum));
}

// Pins the order of the messages: fb first, then stage by stage the unit count, the weight
// matrices and the bias. Damage does not end the load or lower the stage count; an absent scalar
// reads as 0.
TEST_F(ModelLoaderTest, DamagedModelReportsInOrder) {
    // fb missing; stage 1 without its bias; stage 2 with a negative unit
    // count and no weights; stage 3 not there at all.
    std::vector<MatVariable> variables = {scalar("nfullstages", 3)};
    auto stage1 = stageVariables(1, 1, unitWeights({0.5}), {1.0}, 0.0);
    // Drops the bias, the last of the stage's variables.
    stage1.pop_back();
    variables.insert(variables.end(), stage1.begin(), stage1.end());
    variables.push_back(scalar("net02_nhidden", -1));
    variables.push_back(scalar("net02_bias", 2.0));
    // Stage 2 complains about its count before its matrices are looked up. Stage 3 has no such
    // line, as its absent count reads as 0, which is not reported, yet its matrices and bias are
    // still looked for.
    const std::vector<std::string> expected = {
        notFound("fb"),
        kEmptyIndex,
        notFound("net01_bias"),
        kEmptyIndex,
        "Stage 2 has -1 hidden units; it is loaded with none.",
        notFound("net02_winput"),
        notFound("net02_whidden"),
        notFound("net03_nhidden"),
        kEmptyIndex,
        notFound("net03_winput"),
        notFound("net03_whidden"),
        notFound("net03_bias"),
        kEmptyIndex,
    };
    EXPECT_EQ(load(variables), expected);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(state.fb, 0.0f);
    EXPECT_EQ(state.nfullstages, 3);
    EXPECT_EQ(state.stages[0].nhidden, 1);
    EXPECT_EQ(state.stages[0].bias, 0.0f);
    EXPECT_EQ(state.stages[1].nhidden, 0);
    EXPECT_EQ(state.stages[1].bias, 2.0f);
    EXPECT_EQ(state.stages[2].nhidden, 0);
}

TEST_F(ModelLoaderTest, ReadOnlyModelLoadsAndStaysUnchanged) {
    namespace fs = std::filesystem;
    std::vector<MatVariable> variables = {scalar("fb", 1.25), scalar("nfullstages", 1)};
    for (MatVariable& v : stageVariables(1, 1, unitWeights({0.5, -0.25}), {2.0}, 0.5)) variables.push_back(v);
    test::writeModel(file.path(), variables);
    const auto before = test::readBytes(file.path());
    // Two days back, so that a write during the load would move the time visibly however coarse
    // the file system's clock is.
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(48);
    // The time is set while the file is still writable, before the permissions are cut down.
    fs::last_write_time(file.path(), stamp);
    fs::permissions(file.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Makes sure the permissions took effect; otherwise the load would prove nothing about a
    // read-only file.
    ASSERT_EQ(fs::status(file.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    testing::internal::CaptureStderr();
    // Calls loadModel() directly because load() would write the file again first.
    ASSERT_TRUE(loadModel(state, file.path().c_str(), 40, 30));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(state.fb, 1.25f);
    EXPECT_EQ(state.stages[0].nhidden, 1);
    // Input 1 lands at position 19, and -0.25 x 254 = -63.5 rounds away from zero to -64.
    EXPECT_EQ(state.stages[0].inputWeights[19], -64);
    EXPECT_EQ(test::readBytes(file.path()), before);
    EXPECT_EQ(fs::last_write_time(file.path()), stamp);
}

// The sanitizer build reports a leak or a double free if the release misses
// an array or frees one twice; a released state can be loaded again.
TEST_F(ModelLoaderTest, ReleaseFreesEverythingAndClearsTheState) {
    std::vector<MatVariable> variables = {scalar("fb", 3.0), scalar("nfullstages", 2)};
    appendStages(variables, 2);
    load(variables);
    ASSERT_TRUE(loaded);
    // TearDown() releases once more, after the second load below, so the test covers a full load,
    // release, load, release cycle on one state.
    releaseModel(state);
    EXPECT_FALSE(isLoaded(state));
    EXPECT_EQ(state.nfullstages, 0);
    EXPECT_EQ(state.fb, 0.0f);
    for (const NetStage& stage : state.stages) {
        EXPECT_EQ(stage.nhidden, 0);
        EXPECT_EQ(stage.inputWeights, nullptr);
    }
    EXPECT_EQ(state.levelImages[0], nullptr);
    // Loads the same file contents into the released state; leftovers from the first round would
    // show as wrong counts or, in the sanitizer build, as a leak.
    load(variables);
    EXPECT_TRUE(isLoaded(state));
    EXPECT_EQ(state.stages[1].nhidden, 1);
}

} // namespace
} // namespace facescan
