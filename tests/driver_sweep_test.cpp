// The whole driver on many frame sizes, with textured and uniform pictures:
// every size within the capacity runs (the sanitizer build checks that no
// buffer is overrun), larger ones are refused untouched, and the scalar
// kernels and every vector table give the same detections and the same drawn
// frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "detector/kernels.h"
#include "detector/process_frame.h"
#include "model/mat_writer.h"
#include "model/model_loader.h"
#include "tests/kernel_tables.h"
#include "tests/test_support.h"

namespace facescan::test {
namespace {

// Six small stages with nonzero weights: enough passes every step that each
// one has work on textured frames.
std::string sweepModel(const TempFile& file) {
    std::vector<MatVariable> variables = {scalar("fb", 0.2), scalar("nfullstages", 6)};
    for (int k = 1; k <= 6; ++k) {
        std::vector<double> winput(2 * 361);
        for (size_t i = 0; i < winput.size(); ++i) winput[i] = 0.3 * std::sin(0.37 * double(i) + k);
        for (MatVariable& v : stageVariables(k, 2, winput, {1.0, 1.0}, k == 6 ? 0.5 : 0.02)) variables.push_back(v);
    }
    writeModel(file.path(), variables);
    return file.path();
}

struct Result {
    FrameStatus status;
    int firstStageCount;
    std::vector<Detection> detections;
    std::vector<uint8_t> frame;
};

Result run(DetectorState& state, std::vector<uint8_t> frame, int width, int height) {
    Result result{};
    result.status = processFrame(state, frame.data(), width, height, result.firstStageCount, 1);
    result.detections.assign(state.detections, state.detections + (result.status == FrameStatus::ok ? state.detectionCount : 0));
    result.frame = std::move(frame);
    return result;
}

void expectSame(const Result& a, const Result& b) {
    ASSERT_EQ(a.status, b.status);
    EXPECT_EQ(a.firstStageCount, b.firstStageCount);
    ASSERT_EQ(a.detections.size(), b.detections.size());
    for (size_t i = 0; i < a.detections.size(); ++i) {
        EXPECT_EQ(std::memcmp(&a.detections[i], &b.detections[i], sizeof(Detection)), 0) << "detection " << i;
    }
    EXPECT_TRUE(a.frame == b.frame) << "drawn frames differ";
}

// FNV-1a over what a sweep produced, so that two builds (plain and
// sanitized, which optimise differently) can be held to the same results.
struct Digest {
    uint64_t value = 1469598103934665603ull;
    void add(const void* data, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) value = (value ^ static_cast<const uint8_t*>(data)[i]) * 1099511628211ull;
    }
    void add(const Result& r) {
        add(&r.status, sizeof r.status);
        add(&r.firstStageCount, sizeof r.firstStageCount);
        for (const Detection& d : r.detections) {
            // weight is left stale by the driver, so it is no result
            for (float v : {d.x, d.y, d.size, d.score}) add(&v, sizeof v);
            add(&d.candidateIndex, sizeof d.candidateIndex);
        }
        add(r.frame.data(), r.frame.size());
    }
};

// The digest of the sweep below, as the plain build computes it.
constexpr uint64_t kSweepDigest = 0x5f77f8173fbebd88ull;

std::vector<std::pair<int, int>> sweepSizes() {
    std::vector<std::pair<int, int>> sizes;
    for (int w = 1; w <= 40; ++w)
        for (int h = 1; h <= 40; ++h) sizes.push_back({w, h});
    for (int w : {19, 41, 97, 160, 233, 320, 479, 639, 640, 641})
        for (int h : {19, 37, 120, 240, 359, 479, 480, 481}) sizes.push_back({w, h});
    return sizes;
}

TEST(DriverSweepTest, EverySizeRunsOrIsRefusedAndEveryKernelTableAgrees) {
    std::vector<const DetectorKernels*> vectorTables = kernelTablesToTest();
    vectorTables.erase(vectorTables.begin()); // the scalar table, run first below
    TempFile model("sweep.mat");
    DetectorState state{};
    ASSERT_TRUE(loadModel(state, sweepModel(model).c_str()));
    Digest digest;
    int detections = 0;
    for (const auto& [width, height] : sweepSizes()) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        const std::vector<uint8_t> textured = noiseImage(width * 3, height, uint32_t(width * 1000 + height));
        const std::vector<uint8_t> uniform(size_t(width) * height * 3, 97);
        for (const std::vector<uint8_t>* picture : {&textured, &uniform}) {
            useKernels(&kScalarKernels);
            const Result scalar = run(state, *picture, width, height);
            for (const DetectorKernels* table : vectorTables) {
                SCOPED_TRACE(testing::Message() << table->name << " kernels");
                useKernels(table);
                expectSame(scalar, run(state, *picture, width, height));
            }
            useKernels(nullptr);
            const bool fits = width <= 640 && height <= 480;
            ASSERT_EQ(scalar.status, fits ? FrameStatus::ok : FrameStatus::tooLarge);
            if (!fits) {
                EXPECT_TRUE(scalar.frame == *picture) << "a refused frame was changed";
            }
            if (picture == &uniform) {
                EXPECT_EQ(scalar.firstStageCount, 0) << "a flat picture has no candidates";
            }
            digest.add(scalar);
            detections += int(scalar.detections.size());
        }
    }
    releaseModel(state);
    EXPECT_GT(detections, 0) << "the sweep's model must find something for the digest to mean much";
    EXPECT_EQ(digest.value, kSweepDigest) << std::hex << "sweep digest 0x" << digest.value;
}

} // namespace
} // namespace facescan::test
