// Hand-made broken model files, each checked for its diagnostic lines and
// for a detector that still runs on a frame afterwards.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "detector/process_frame.h"
#include "model/mat_writer.h"
#include "model/model_loader.h"
#include "tests/test_support.h"

namespace facescan::test {
namespace {

// Appends the variables in list order with nothing between them, so the result is the content of a
// whole model file.
std::vector<unsigned char> bytesOf(const std::vector<MatVariable>& variables) {
    std::vector<unsigned char> bytes;
    for (const MatVariable& v : variables) appendMatVariable(bytes, v);
    return bytes;
}

// Puts fb at index 0, nfullstages at 1 and the stage variables from 2 on; cases that overwrite
// elements by index rely on this order. The sine values differ between stages but are the same on
// each run. With 0 stages only the two scalars remain.
std::vector<MatVariable> goodModel(int stages, int units) {
    std::vector<MatVariable> variables = {scalar("fb", -0.4), scalar("nfullstages", stages)};
    for (int k = 1; k <= stages; ++k) {
        std::vector<double> winput(size_t(units) * 361);
        for (size_t i = 0; i < winput.size(); ++i) winput[i] = std::sin(double(i + k));
        for (MatVariable& v : stageVariables(k, units, winput, std::vector<double>(size_t(units), 0.5), 0.1)) {
            variables.push_back(v);
        }
    }
    return variables;
}

// The content is a function, so a case's bytes are made only when the test reaches it.
struct BrokenModel {
    const char* name;
    std::function<std::vector<unsigned char>()> bytes;
    // Texts that must start some diagnostic line, in this order.
    std::vector<std::string> lineStarts;
};

// The length must be below the model's size, since resize would otherwise append zeros. The file
// starts with five 4-byte header fields, then "fb" with its zero byte, then an 8-byte double. So
// 18 cuts inside namlen (bytes 16 to 19), 21 inside the name (20 to 22) and 26 inside the element
// (23 to 30).
std::vector<unsigned char> truncated(size_t length) {
    std::vector<unsigned char> bytes = bytesOf(goodModel(1, 2));
    bytes.resize(length);
    return bytes;
}

// Writes one double whatever rows and cols claim, so the header can promise data that is not
// there. With 1 x 1 the variable is complete. The name length counts the terminating zero, which
// appendZeros supplies.
std::vector<unsigned char> withHeader(int32_t type, int32_t rows, int32_t cols, const std::string& name) {
    std::vector<unsigned char> bytes;
    appendHeader(bytes, type, rows, cols, 0, int32_t(name.size() + 1));
    appendText(bytes, name);
    appendZeros(bytes, 1);
    appendDoubles(bytes, {1.0});
    return bytes;
}

// Built once, on the first call. An empty list of line starts means that the loader must print
// nothing at all. The huge case claims 4e18 elements, which as doubles are 3.2e19 bytes, more than
// a 64-bit size can count.
const std::vector<BrokenModel>& brokenModels() {
    static const std::vector<BrokenModel> cases = {
        {"empty file", [] { return std::vector<unsigned char>{}; },
         {"Did not find the variable \"fb\"", "A(0,0) is not valid", "Did not find the variable \"nfullstages\""}},
        // Cut inside each field of the first header, inside its name and inside its element.
        {"cut in type", [] { return truncated(2); }, {"Did not find the variable \"fb\""}},
        {"cut in mrows", [] { return truncated(6); }, {"Did not find the variable \"fb\""}},
        {"cut in ncols", [] { return truncated(10); }, {"Did not find the variable \"fb\""}},
        {"cut in imagf", [] { return truncated(14); }, {"Did not find the variable \"fb\""}},
        {"cut in namlen", [] { return truncated(18); }, {"Did not find the variable \"fb\""}},
        {"cut in name", [] { return truncated(21); }, {"Did not find the variable \"fb\""}},
        {"cut in element", [] { return truncated(26); },
         {"Unexpected end of file while reading the variable \"fb\".", "Did not find the variable \"nfullstages\""}},
        {"huge dimensions", [] { return withHeader(0, 2000000000, 2000000000, "fb"); },
         {"Failed to allocate an array of size 2000000000x2000000000", "A(0,0) is not valid"}},
        {"negative sizes before the sought one",
         [] {
             // A good fb follows the bad header, yet the expected lines say it is not found: the
             // search must not go on past a negative size.
             std::vector<unsigned char> bytes = withHeader(0, -5, 3, "junk");
             const auto rest = bytesOf(goodModel(0, 0));
             bytes.insert(bytes.end(), rest.begin(), rest.end());
             return bytes;
         },
         {"Invalid file format, make sure you used the -v4 in matlab.", "Did not find the variable \"fb\""}},
        {"a name of 10000 bytes before the model",
         [] {
             // This variable is well formed, so the loader has to skip the long name and its
             // element exactly to find the model behind it without a diagnostic.
             std::vector<unsigned char> bytes = withHeader(0, 1, 1, std::string(10000, 'n'));
             const auto rest = bytesOf(goodModel(1, 2));
             bytes.insert(bytes.end(), rest.begin(), rest.end());
             return bytes;
         },
         {}},
        {"NaN and infinite values",
         [] {
             // The file structure stays intact and only values change, so loading must be silent
             // and the frame must still be processed with such numbers.
             std::vector<MatVariable> model = goodModel(1, 2);
             model[0].elements[0] = std::numeric_limits<double>::quiet_NaN();
             for (double& w : model[3].elements) w = std::numeric_limits<double>::infinity();
             model[5].elements[0] = -std::numeric_limits<double>::infinity();
             return bytesOf(model);
         },
         {}},
        {"11 stages", [] { return bytesOf({scalar("fb", 0.0), scalar("nfullstages", 11)}); },
         {"The model has 11 stages; only the first 10 are loaded."}},
        {"1000 stages", [] { return bytesOf({scalar("fb", 0.0), scalar("nfullstages", 1000)}); },
         {"The model has 1000 stages; only the first 10 are loaded."}},
        {"a stage of 0 units", [] { return bytesOf(goodModel(1, 0)); }, {}},
    };
    return cases;
}

TEST(BrokenModelTest, EachGivesItsDiagnosticsAndADetectorThatRuns) {
    for (const BrokenModel& c : brokenModels()) {
        SCOPED_TRACE(c.name);
        TempFile file("broken.mat");
        writeBytes(file.path(), c.bytes());
        DetectorState state{};
        // Must start before loadModel, whose diagnostics are read from the error stream.
        testing::internal::CaptureStderr();
        const bool loaded = loadModel(state, file.path().c_str(), 64, 48);
        const std::vector<std::string> output = lines(testing::internal::GetCapturedStderr());
        // Loading is expected to report success even for an empty or cut file; the defects show
        // only in the diagnostics.
        ASSERT_TRUE(loaded);
        // Walks the output once and moves on at each match, so other lines may stand between the
        // expected ones but their order must hold.
        size_t next = 0;
        for (const std::string& line : output) {
            if (next < c.lineStarts.size() && line.rfind(c.lineStarts[next], 0) == 0) ++next;
        }
        EXPECT_EQ(next, c.lineStarts.size()) << "diagnostics missing or out of order; got " << output.size()
                                             << " lines, first: " << (output.empty() ? "" : output[0]);
        // With nothing expected the count check above passes for any output, so silence needs its
        // own check.
        if (c.lineStarts.empty()) {
            EXPECT_TRUE(output.empty()) << output[0];
        }

        // 192 x 48 gives 9216 bytes, exactly one packed 64 x 48 frame, the size given to
        // loadModel.
        std::vector<uint8_t> frame = noiseImage(64 * 3, 48, 7); // three bytes a pixel
        // Starts at -1 so that the check below also proves that processFrame set the count.
        int firstStageCount = -1;
        EXPECT_EQ(processFrame(state, frame.data(), 64, 48, firstStageCount, 2), FrameStatus::ok);
        EXPECT_GE(firstStageCount, 0);
        releaseModel(state);
    }
}

} // namespace
} // namespace facescan::test
