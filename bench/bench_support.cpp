/*
 * Supplies the benchmarks with photo frames, a loaded detector and a way to bring it to the step
 * being timed. Frames are scaled and cropped from one photo on first use and then kept in static
 * maps, and one static detector state is shared by all callers. prepareUntil ties the two
 * together: it puts the grey photo frame into that state and runs the driver up to the step before
 * the timed one, so each benchmark has to prepare again rather than rely on what the previous one
 * left.
 */
#include "bench/bench_support.h"

#include <stb/stb_image_resize.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "detector/grey_conversion.h"
#include "detector/process_frame.h"
#include "io/image_io.h"
#include "model/mat_writer.h"
#include "model/model_loader.h"

namespace facescan::bench {

const FrameSize kFrameSizes[3] = {{160, 120}, {320, 240}, {640, 480}};

namespace {

// The photo is enlarged or shrunk to cover the frame, and the centre is cut out. A 1000 x 600
// photo for 320 x 240 has ratios 0.32 and 0.4; the larger gives 400 x 240, and 40 columns are
// dropped on each side. A zoom above 1 cuts a smaller part of the photo.
std::vector<uint8_t> makePhotoFrame(int width, int height, double zoom = 1.0) {
    io::RgbImage photo;
    std::string error;
    if (!io::readImage(FACESCAN_BENCH_PHOTO, photo, error)) {
        std::fprintf(stderr, "facescan-bench: cannot read %s: %s\n", FACESCAN_BENCH_PHOTO, error.c_str());
        std::exit(1);
    }
    const int w = photo.width, h = photo.height;
    const unsigned char* rgb = photo.pixels.data();
    // Scale so the photo covers the frame, then take the centre.
    const double scale = std::max(double(width) / w, double(height) / h) * zoom;
    // Adding 0.5 rounds to the nearest pixel. The max keeps the scaled picture at least as large
    // as the frame, so left and top cannot be negative and the copy below stays inside it.
    const int sw = std::max(width, int(w * scale + 0.5));
    const int sh = std::max(height, int(h * scale + 0.5));
    std::vector<uint8_t> scaled(size_t(sw) * sh * 3);
    // The zero strides tell stb that rows are packed without padding, which matches how the
    // vectors are sized and indexed.
    stbir_resize_uint8(rgb, w, h, 0, scaled.data(), sw, sh, 0, 3);
    const int left = (sw - width) / 2;
    const int top = (sh - height) / 2;
    std::vector<uint8_t> frame(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* s = &scaled[3 * (size_t(top + y) * sw + left + x)];
            // Rows are written from the bottom up, so y = 0 of a 120-row frame lands in row 119.
            // The three bytes are swapped from RGB to BGR on the way.
            uint8_t* d = &frame[3 * (size_t(height - 1 - y) * width + x)];
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
    return frame;
}

// Stands in for the trained model when the tree has none: six stages of a
// few units, so every step of the frame has work.
std::string generatedModel() {
    const std::string path = (std::filesystem::temp_directory_path() / "facescan-bench-model.mat").string();
    std::vector<MatVariable> variables = {{"fb", 1, 1, {-0.4}}, {"nfullstages", 1, 1, {6.0}}};
    const int units[6] = {2, 4, 8, 8, 16, 32};
    for (int k = 1; k <= 6; ++k) {
        const int n = units[k - 1];
        std::vector<double> winput(size_t(n) * 361);
        // A fixed formula instead of random numbers, so each run gets the same weights. The
        // remainder is 0 to 200, which gives weights from -0.1 to 0.1: i = 1 leaves 80, hence
        // -0.02.
        for (size_t i = 0; i < winput.size(); ++i) winput[i] = 0.1 * double(int((i * 7919) % 201) - 100) / 100.0;
        variables.push_back({stageVariableName(k, "nhidden"), 1, 1, {double(n)}});
        variables.push_back({stageVariableName(k, "winput"), n, 361, winput});
        variables.push_back({stageVariableName(k, "whidden"), n, 1, std::vector<double>(size_t(n), 1.0)});
        variables.push_back({stageVariableName(k, "bias"), 1, 1, {-1e-30}});
    }
    writeMatFile(path, variables);
    return path;
}

} // namespace

const std::vector<uint8_t>& photoFrame(int width, int height) {
    // Inserting into a std::map does not move its other elements, so references handed out earlier
    // stay valid as further sizes are added.
    static std::map<std::pair<int, int>, std::vector<uint8_t>> frames;
    auto& frame = frames[{width, height}];
    // Looking up a new key creates an empty vector, so empty means not made yet. The file for
    // FACESCAN_BENCH_FRAMES is therefore written once per size, and a file that cannot be opened
    // is passed over.
    if (frame.empty()) {
        frame = makePhotoFrame(width, height);
        // The same pixels for the Python module's figure (python_bench.py).
        if (const char* dir = std::getenv("FACESCAN_BENCH_FRAMES")) {
            const std::string name = std::string(dir) + "/frame-" + std::to_string(width) + "x" +
                                     std::to_string(height) + ".bgr";
            if (std::FILE* out = std::fopen(name.c_str(), "wb")) {
                std::fwrite(frame.data(), 1, frame.size(), out);
                std::fclose(out);
            }
        }
    }
    return frame;
}

const std::vector<uint8_t>& changingFrame(int width, int height, int k) {
    static std::map<std::tuple<int, int, int>, std::vector<uint8_t>> frames;
    auto& frame = frames[{width, height, k}];
    // k = 0 is the plain photo frame and k = 7 is zoomed by 1.105.
    if (frame.empty()) frame = makePhotoFrame(width, height, 1.0 + 0.015 * k);
    return frame;
}

DetectorState& loadedDetector() {
    static DetectorState state{};
    if (!isLoaded(state)) {
        const std::string model =
            std::filesystem::exists(FACESCAN_BENCH_MODEL) ? FACESCAN_BENCH_MODEL : generatedModel();
        if (!loadModel(state, model.c_str())) std::exit(1);
    }
    return state;
}

namespace {

// The driver's step after which each benchmarked step starts.
FrameStep stepBefore(Step step) {
    // Each case names the last driver step to run, whose results the timed step takes as input;
    // grouping, for one, needs stage 2 finished.
    switch (step) {
    case Step::pyramids: return FrameStep::pyramids; // rebuilding them in place gives the same images
    case Step::statistics: return FrameStep::pyramids;
    case Step::firstStage: return FrameStep::statistics;
    case Step::stagesBeforeGrouping: return FrameStep::firstStage;
    case Step::grouping: return FrameStep::stage2;
    case Step::stagesAfterGrouping: return FrameStep::grouping;
    case Step::normalisation: return FrameStep::stage5;
    case Step::finalStage: return FrameStep::normalisation;
    case Step::overlaps: return FrameStep::finalStage;
    case Step::drawing: return FrameStep::overlaps;
    }
    return FrameStep::overlaps;
}

} // namespace

void prepareUntil(DetectorState& s, int width, int height, Step step) {
    const std::vector<uint8_t>& frame = photoFrame(width, height);
    // The grey picture must be in level 0 before detectGrey runs, since that call is given only
    // the size and no pixels.
    convertToGrey(frame.data(), width, height, s.levelImages[0]);
    detectGrey(s, width, height, stepBefore(step));
}

void registerAtFrameSizes(const char* name, void (*body)(benchmark::State&, int, int), bool manualTime) {
    for (const FrameSize& size : kFrameSizes) {
        // The lambda outlives this loop, so body and size are captured by value.
        auto* registered = benchmark::RegisterBenchmark(name, [body, size](benchmark::State& state) {
            body(state, size.width, size.height);
            // Set after body returns, when the iterations are done. The library divides by the
            // seconds measured: 1000 frames of 640 x 480 in one second give 0.3072 pixels per
            // nanosecond.
            state.counters["px/ns"] = benchmark::Counter(double(size.width) * size.height * double(state.iterations()) /
                                                         1e9, benchmark::Counter::kIsRate);
        });
        registered->Args({size.width, size.height})->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
        if (manualTime) registered->UseManualTime();
    }
}

} // namespace facescan::bench
