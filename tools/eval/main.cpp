// facescan-eval: runs the detector on annotated photos and reports how many
// faces it finds against how many false positives, over a sweep of the last
// stage's bias.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "detector/process_frame.h"
#include "model/model_loader.h"
#include "tools/common/cascade.h"
#include "tools/common/datasets.h"
#include "tools/common/parallel.h"
#include "tools/common/photo.h"
#include "tools/eval/evaluation.h"

namespace {

using namespace facescan;
using namespace facescan::tools;

constexpr int kExitOk = 0;
constexpr int kExitInput = 1;
constexpr int kExitUsage = 2;
constexpr int kExitModel = 3;

const int kReportedFalse[] = {0, 10, 31, 50, 65, 78, 95, 167};

struct Options {
    std::string groundTruth;
    std::string imageDir;
    std::string model = FACESCAN_DEFAULT_MODEL;
    int upscale = 1;
    std::string rocPrefix = "roc";
    int threads = 8;
    bool frameReport = true;
    bool trace = false;
};

// One photo's candidates at the last stage, and how to map them back.
struct PhotoRun {
    std::vector<FinalCandidate> candidates;
    int width = 0;      // processed image
    double scaleX = 1;  // processed pixels per photo pixel
    double scaleY = 1;
    std::string error;
};

struct Worker {
    DetectorState state{};
    ~Worker() {
        if (isLoaded(state)) releaseModel(state);
    }
};

RgbImage preparePhoto(const RgbImage& photo, int upscale) {
    const double k = fitFactor(photo.width, photo.height, 640, 480);
    RgbImage scaled = photo;
    if (k < 1.0) {
        scaled = resizeArea(photo, std::max(1, int(std::lround(photo.width * k))),
                            std::max(1, int(std::lround(photo.height * k))));
    }
    if (upscale > 1) scaled = resizeUp(scaled, scaled.width * upscale, scaled.height * upscale);
    return scaled;
}

std::vector<PhotoDetection> toPhoto(const std::vector<ScoredWindow>& windows, const PhotoRun& run) {
    std::vector<PhotoDetection> out;
    out.reserve(windows.size());
    for (const ScoredWindow& w : windows) {
        // Grey column x shows processed column width - 1 - x.
        const double x = (run.width - double(w.window.x) - 0.5) / run.scaleX;
        const double y = (double(w.window.y) + 0.5) / run.scaleY;
        out.push_back({x, y, double(w.window.size) / std::sqrt(run.scaleX * run.scaleY), w.score});
    }
    return out;
}

// Offsets that trace the whole curve: one just above each distinct
// threshold at which a candidate starts to pass, thinned to a few hundred.
std::vector<double> sweepOffsets(const std::vector<PhotoRun>& runs, float bias) {
    std::vector<double> thresholds;
    for (const PhotoRun& run : runs) {
        for (const FinalCandidate& c : run.candidates) {
            if (std::isfinite(c.sum)) thresholds.push_back(-double(c.sum) - double(bias));
        }
    }
    std::sort(thresholds.begin(), thresholds.end());
    std::vector<double> offsets{0.0};
    const size_t step = std::max<size_t>(1, thresholds.size() / 800);
    for (size_t i = 0; i < thresholds.size(); i += step) offsets.push_back(thresholds[i] + 1e-6);
    if (!thresholds.empty()) offsets.push_back(thresholds.back() + 1e-6);
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    return offsets;
}

struct FactorResult {
    double factor;
    std::vector<CurvePoint> curve;
    double at50;
    double at10;
    double ap;
};

FactorResult evaluateFactor(double factor, const std::vector<PhotoRun>& runs,
                            const std::vector<GroundTruthPhoto>& photos, const std::vector<double>& offsets,
                            const DetectorState& state, int faces, int threads) {
    FactorResult result{factor, std::vector<CurvePoint>(offsets.size()), 0, 0, 0};
    parallelFor(int(offsets.size()), threads, "", [&](int, int i) {
        const float bias = shiftedBias(state, offsets[size_t(i)]);
        CurvePoint point{offsets[size_t(i)], 0, 0};
        for (size_t p = 0; p < runs.size(); ++p) {
            const auto detections = toPhoto(detectionsAtBias(runs[p].candidates, bias), runs[p]);
            const MatchCount m = matchDetections(detections, photos[p].boxes, factor, 0.5);
            point.truePositives += m.truePositives;
            point.falsePositives += m.falsePositives;
        }
        result.curve[size_t(i)] = point;
    });
    result.at50 = detectionRateAt(result.curve, faces, 50);
    result.at10 = detectionRateAt(result.curve, faces, 10);
    result.ap = averagePrecision(result.curve, faces);
    return result;
}

// The photo resized and cropped to exactly width x height.
RgbImage fillFrame(const RgbImage& photo, int width, int height) {
    const double k = std::max(double(width) / photo.width, double(height) / photo.height);
    const int w = std::max(width, int(std::ceil(photo.width * k)));
    const int h = std::max(height, int(std::ceil(photo.height * k)));
    const RgbImage scaled = k < 1.0 ? resizeArea(photo, w, h) : resizeUp(photo, w, h);
    return crop(scaled, (w - width) / 2, (h - height) / 2, width, height);
}

// Live candidates after each stage and time per frame, on the photos made
// into frames of one size, through the detector's own entry.
void reportFrames(const std::vector<RgbImage>& photos, const std::string& model, int width, int height) {
    DetectorState state{};
    if (!loadModel(state, model.c_str(), width, height)) return;
    double sums[6] = {};
    double first = 0, groups = 0, detections = 0, seconds = 0;
    int firstMax = 0, runs = 0;
    for (const RgbImage& photo : photos) {
        std::vector<uint8_t> frame = bottomUpBgrFrame(fillFrame(photo, width, height));
        FrameTrace trace{};
        int firstCount = 0;
        const auto start = std::chrono::steady_clock::now();
        processFrame(state, frame.data(), width, height, firstCount, 0, &trace);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        first += trace.firstStage;
        firstMax = std::max(firstMax, trace.firstStage);
        for (int k = 0; k < 6; ++k) sums[k] += std::max(0, trace.afterStage[k]);
        groups += trace.groups;
        detections += trace.detections;
        ++runs;
    }
    releaseModel(state);
    if (runs == 0) return;
    std::printf("%dx%d frames (%d): first stage mean %.0f max %d; after stages 1-2: %.0f %.0f; groups %.1f; "
                "after stages 3-6: %.1f %.1f %.1f %.1f; detections %.2f; %.2f ms per frame\n",
                width, height, runs, first / runs, firstMax, sums[0] / runs, sums[1] / runs, groups / runs,
                sums[2] / runs, sums[3] / runs, sums[4] / runs, sums[5] / runs, detections / runs,
                1000 * seconds / runs);
}

// For each point of the cascade, how many annotated faces still have a live
// window matching them (IoU >= 0.5 with the box factor): where faces are lost.
void traceFaces(const std::vector<GroundTruthPhoto>& photos, const std::vector<RgbImage>& originals,
                std::vector<std::unique_ptr<Worker>>& workers, int upscale, double factor, int threads) {
    const CascadePoint points[] = {CascadePoint::firstStage, CascadePoint::afterStage1, CascadePoint::afterGrouping,
                                   CascadePoint::afterStage3, CascadePoint::afterStage4, CascadePoint::finalInput};
    const char* names[] = {"first stage", "stage 1", "stage 2 + grouping", "stage 3", "stage 4", "stage 5"};
    std::vector<std::array<int, 6>> found(photos.size());
    parallelFor(int(photos.size()), threads, "", [&](int worker, int i) {
        const RgbImage processed = preparePhoto(originals[size_t(i)], upscale);
        const GreyImage grey = detectorGrey(processed);
        DetectorState& state = workers[size_t(worker)]->state;
        PhotoRun run;
        run.width = processed.width;
        run.scaleX = double(processed.width) / originals[size_t(i)].width;
        run.scaleY = double(processed.height) / originals[size_t(i)].height;
        for (int p = 0; p < 6; ++p) {
            runCascadeTo(state, grey, points[p]);
            std::vector<ScoredWindow> live;
            for (int32_t c = 0; c < state.candidateCount; ++c) {
                if (state.candidates[c].score > 0.0f) live.push_back({candidateWindow(state.candidates[c], points[p]), 1.0f});
            }
            const std::vector<PhotoDetection> windows = toPhoto(live, run);
            int hit = 0;
            for (const GroundTruthBox& face : photos[size_t(i)].boxes) {
                for (const PhotoDetection& d : windows) {
                    if (boxIoU(detectionBox(d, factor), face) >= 0.5) {
                        ++hit;
                        break;
                    }
                }
            }
            found[size_t(i)][size_t(p)] = hit;
        }
    });
    std::printf("faces with a matching live window (box factor %.2f):", factor);
    for (int p = 0; p < 6; ++p) {
        int total = 0;
        for (const auto& f : found) total += f[size_t(p)];
        std::printf(" after %s %d;", names[p], total);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Evaluates the detector on annotated photos (gt lines: <image> x1 y1 x2 y2)."};
    app.add_option("gt", options.groundTruth, "ground-truth file")->required();
    app.add_option("images", options.imageDir, "folder of the photos")->required();
    app.add_option("--model", options.model, "model file")->capture_default_str();
    app.add_option("--upscale", options.upscale, "enlarge each photo by this factor before detection")
        ->check(CLI::Range(1, 4))
        ->capture_default_str();
    app.add_option("--roc", options.rocPrefix, "write the curve to PREFIX.csv and PREFIX.png")->capture_default_str();
    app.add_option("--threads", options.threads, "worker threads")->check(CLI::Range(1, 64))->capture_default_str();
    app.add_flag("--trace", options.trace, "count the faces that still have a matching window after each stage");
    app.add_flag("!--no-frames", options.frameReport, "skip the per-stage report on 320x240 and 640x480 frames");
    app.footer("Exit codes: 0 success, 1 unreadable input, 2 bad arguments, 3 model or detector set-up failed.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }

    std::vector<GroundTruthPhoto> photos;
    std::string error;
    if (!readGroundTruth(options.groundTruth, options.imageDir, photos, error)) {
        std::fprintf(stderr, "facescan: reading the ground truth failed: %s\n", error.c_str());
        return kExitInput;
    }
    std::FILE* probe = std::fopen(options.model.c_str(), "rb");
    if (probe == nullptr) {
        std::fprintf(stderr, "facescan: cannot read the model %s\n", options.model.c_str());
        return kExitModel;
    }
    std::fclose(probe);

    const int capacityWidth = 640 * options.upscale;
    const int capacityHeight = 480 * options.upscale;
    std::vector<std::unique_ptr<Worker>> workers;
    for (int w = 0; w < options.threads; ++w) {
        workers.push_back(std::make_unique<Worker>());
        if (!loadModel(workers.back()->state, options.model.c_str(), capacityWidth, capacityHeight)) {
            std::fprintf(stderr, "facescan: cannot set up the detector\n");
            return kExitModel;
        }
    }
    const DetectorState& reference = workers[0]->state;
    if (reference.nfullstages < 6) {
        std::fprintf(stderr, "facescan: the model has %d stages; the evaluation sweeps the sixth stage's bias\n",
                     reference.nfullstages);
        return kExitModel;
    }

    std::vector<PhotoRun> runs(photos.size());
    std::vector<RgbImage> originals(photos.size());
    int faces = 0;
    for (const auto& p : photos) faces += int(p.boxes.size());
    parallelFor(int(photos.size()), options.threads, "detecting", [&](int worker, int i) {
        PhotoRun& run = runs[size_t(i)];
        RgbImage photo;
        if (!loadRgb(photos[size_t(i)].path, photo, run.error)) {
            run.error = photos[size_t(i)].path + ": " + run.error;
            return;
        }
        const RgbImage processed = preparePhoto(photo, options.upscale);
        DetectorState& state = workers[size_t(worker)]->state;
        runCascadeTo(state, detectorGrey(processed), CascadePoint::finalInput);
        run.candidates = finalCandidates(state);
        run.width = processed.width;
        run.scaleX = double(processed.width) / photo.width;
        run.scaleY = double(processed.height) / photo.height;
        originals[size_t(i)] = std::move(photo);
    });
    for (const PhotoRun& run : runs) {
        if (!run.error.empty()) {
            std::fprintf(stderr, "facescan: reading a photo failed: %s\n", run.error.c_str());
            return kExitInput;
        }
    }

    const std::vector<double> offsets = sweepOffsets(runs, reference.stages[5].bias);
    std::vector<FactorResult> results;
    for (int f = 0; f <= 16; ++f) {
        results.push_back(evaluateFactor(0.8 + 0.05 * f, runs, photos, offsets, reference, faces, options.threads));
    }
    const FactorResult& best = *std::max_element(results.begin(), results.end(), [](const auto& a, const auto& b) {
        return std::tie(a.at50, a.at10, a.ap) < std::tie(b.at50, b.at10, b.ap);
    });

    std::printf("model %s: %d photos, %d faces, upscale %d, IoU >= 0.5\n", options.model.c_str(), int(photos.size()),
                faces, options.upscale);
    std::printf("box factor:");
    for (const auto& r : results) std::printf(" %.2f:%.1f%%", r.factor, 100 * r.at50);
    std::printf("  (detection rate at 50 false positives)\n");
    std::printf("best box factor %.2f\n", best.factor);
    std::printf("false positives:");
    for (int fp : kReportedFalse) std::printf(" %6d", fp);
    std::printf("\ndetection rate: ");
    for (int fp : kReportedFalse) std::printf(" %5.1f%%", 100 * detectionRateAt(best.curve, faces, fp));
    std::printf("\naverage precision %.3f\n", best.ap);
    for (const CurvePoint& p : best.curve) {
        if (p.offset == 0.0) {
            std::printf("at the model's own bias: %d faces found (%.1f%%), %d false positives\n", p.truePositives,
                        100.0 * p.truePositives / std::max(1, faces), p.falsePositives);
        }
    }

    std::ofstream csv(options.rocPrefix + ".csv");
    csv << curveCsv(best.curve, faces);
    if (!csv) {
        std::fprintf(stderr, "facescan: writing %s.csv failed\n", options.rocPrefix.c_str());
        return kExitInput;
    }
    if (!writeCurvePng(options.rocPrefix + ".png", best.curve, faces, 200)) {
        std::fprintf(stderr, "facescan: writing %s.png failed\n", options.rocPrefix.c_str());
        return kExitInput;
    }
    std::printf("curve written to %s.csv and %s.png\n", options.rocPrefix.c_str(), options.rocPrefix.c_str());

    if (options.trace) {
        // At the 50-false-positive point: how many false positives sit on a
        // face (a box off in place or size) rather than on the background.
        const CurvePoint* at50 = nullptr;
        for (const CurvePoint& p : best.curve) {
            if (p.falsePositives <= 50 && (!at50 || p.truePositives > at50->truePositives)) at50 = &p;
        }
        if (at50) {
            const float bias = shiftedBias(reference, at50->offset);
            int onFace = 0, total = 0;
            for (size_t p = 0; p < runs.size(); ++p) {
                for (const PhotoDetection& d : toPhoto(detectionsAtBias(runs[p].candidates, bias), runs[p])) {
                    double bestIoU = 0;
                    for (const GroundTruthBox& face : photos[p].boxes) bestIoU = std::max(bestIoU, boxIoU(detectionBox(d, best.factor), face));
                    if (bestIoU >= 0.5) continue;
                    ++total;
                    onFace += bestIoU > 0.1;
                }
            }
            std::printf("at %d false positives: %d of them overlap a face (IoU 0.1 to 0.5)\n", total, onFace);
        }
        traceFaces(photos, originals, workers, options.upscale, best.factor, options.threads);
    }
    if (options.frameReport) {
        reportFrames(originals, options.model, 320, 240);
        reportFrames(originals, options.model, 640, 480);
    }
    return kExitOk;
}
