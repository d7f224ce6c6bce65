// facescan-eval: runs the detector on annotated photos and reports how many
// faces it finds against how many false positives, over a sweep of the last
// stage's bias.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "detector/process_frame.h"
#include "model/model_check.h"
#include "model/model_loader.h"
#include "io/output_file.h"
#include "detector/overlap_elimination.h"
#include "io/still_image.h"
#include "tools/common/cascade.h"
#include "tools/common/datasets.h"
#include "tools/common/parallel.h"
#include "tools/common/photo.h"
#include "tools/eval/evaluation.h"

namespace {

using namespace facescan;
using namespace facescan::tools;

// kExitInput also covers a curve that could not be written, and kExitModel a model with fewer than
// six stages or a detector that could not be set up.
constexpr int kExitOk = 0;
constexpr int kExitInput = 1;
constexpr int kExitUsage = 2;
constexpr int kExitModel = 3;
constexpr int kMaxThreads = 64;

// Columns of the summary table. The header line and the rate line both loop over this array, so
// the counts and the rates stay aligned.
const int kReportedFalse[] = {0, 10, 31, 50, 65, 78, 95, 167};

// The initial values are the command-line defaults: CLI11 binds to these fields and shows their
// values in the help text, so they must be set before the options are registered.
struct Options {
    std::string groundTruth;
    std::string imageDir;
    std::string model = FACESCAN_DEFAULT_MODEL;
    int upscale = 1;
    std::string fit;           // WxH, or empty for the photo's own size
    int phases = 2;
    std::string merge = "iou"; // how the passes' boxes become one list
    std::string rank = "confidence";
    std::string rocPrefix = "roc";
    // Also the number of Worker objects created. The worker index that parallelFor hands out
    // selects one of them, so both must come from this field.
    int threads = defaultWorkerCount(kMaxThreads);
    bool frameReport = true;
    bool trace = false;
};

// One pass over a photo: its size and the candidates that reach the last
// stage, with their sums.
struct PassRun {
    io::ImageSize size;
    std::vector<FinalCandidate> candidates;
};

// Entry i belongs to photo i of the ground truth and to picture i of the originals. A non-empty
// error means the photo could not be read, and its passes are then empty.
struct PhotoRun {
    io::ImageSize original;
    std::vector<PassRun> passes;
    std::string error;
};

// Owns one detector for one thread. It is held through unique_ptr, so growing the vector never
// copies or moves a state, and the buffers are released once.
struct Worker {
    DetectorState state{};
    ~Worker() {
        // A worker whose load failed is destroyed as well, when run returns early, so the release
        // depends on something having been loaded.
        if (isLoaded(state)) releaseModel(state);
    }
};

// Both the planning of the passes and the face trace go through here, which keeps their pass sizes
// identical. The fit text has already been checked by run, so the scan fills both sides; an empty
// text leaves the default fit in place.
io::StillOptions stillOptions(const Options& options) {
    io::StillOptions still;
    still.upscale = options.upscale;
    still.phases = options.phases;
    if (!options.fit.empty()) std::sscanf(options.fit.c_str(), "%dx%d", &still.fit.width, &still.fit.height);
    return still;
}

// Area averaging is used only when neither side grows. If even one side is larger than the photo,
// the picture goes through resizeUp instead.
RgbImage passPicture(const RgbImage& photo, io::ImageSize size) {
    if (size.width == photo.width && size.height == photo.height) return photo;
    if (size.width <= photo.width && size.height <= photo.height) return resizeArea(photo, size.width, size.height);
    return resizeUp(photo, size.width, size.height);
}

// The design's own merge over both lists: every pass's detections in the
// first pass's coordinates, folded by overlap elimination.
std::vector<io::StillBox> mergeByOverlaps(const std::vector<io::StillBox>& boxes, io::ImageSize first,
                                          io::ImageSize original) {
    // Undoes what io::stillBox did, so that boxes from all passes share one coordinate system
    // before they are compared. Detector x runs from the right because the detector sees the
    // picture mirrored. With a 640-wide original and a 320-wide first pass, sx is 0.5; a box with
    // left 100 and width 40 has its centre at 120, which becomes 60, and x is 320 - 0.5 - 60 =
    // 259.5.
    std::vector<Detection> detections;
    const double sx = double(first.width) / original.width;
    const double sy = double(first.height) / original.height;
    for (const io::StillBox& b : boxes) {
        Detection d{};
        d.x = float(first.width - 0.5 - (b.left + b.width / 2) * sx);
        d.y = float((b.top + b.height / 2) * sy - 0.5);
        // The detector's windows are square, so the side is the geometric mean of the two scaled
        // sides. This matters when sx and sy differ slightly through rounding of the pass size.
        d.size = float(std::sqrt(b.width * sx * b.height * sy));
        d.score = b.score;
        d.confidence = b.confidence;
        detections.push_back(d);
    }
    int32_t count = int32_t(detections.size());
    // The extra element keeps both work arrays non-empty when there are no boxes at all.
    std::vector<uint8_t> removed(detections.size() + 1);
    std::vector<int32_t> merged(detections.size() + 1);
    eliminateOverlaps(detections.data(), count, removed.data(), merged.data());
    std::vector<io::StillBox> out;
    // The survivors are read back from the front of the same array and mapped to the photo again.
    // They are all labelled as pass 0, since a folded box no longer belongs to a single pass.
    for (int32_t i = 0; i < count; ++i) out.push_back(io::stillBox(detections[size_t(i)], first, original, 0, i));
    return out;
}

// What the detector reports for a photo when the last stage's bias is bias,
// as facescan detect merges its passes; score is what ranks them.
std::vector<PhotoDetection> photoDetections(const PhotoRun& run, float bias, const Options& options, int32_t capacity) {
    // Candidates were collected once, before the last stage's decision, so trying another bias
    // means filtering stored sums again and not rerunning the cascade. That is what makes a sweep
    // over hundreds of offsets affordable.
    std::vector<io::StillBox> boxes;
    for (size_t p = 0; p < run.passes.size(); ++p) {
        const std::vector<ScoredWindow> windows = detectionsAtBias(run.passes[p].candidates, bias, capacity);
        for (size_t i = 0; i < windows.size(); ++i) {
            Detection d{};
            d.x = windows[i].window.x;
            d.y = windows[i].window.y;
            d.size = windows[i].window.size;
            d.score = windows[i].score;
            d.confidence = windows[i].confidence;
            // Each window is in the coordinates of its own pass, so it is mapped with that pass's
            // size. The pass number is kept because merging needs to tell boxes of different
            // passes apart.
            boxes.push_back(io::stillBox(d, run.passes[p].size, run.original, int(p), int(i)));
        }
    }
    // With a single pass there is nothing to merge, and the merge option has no effect.
    if (run.passes.size() > 1) {
        if (options.merge == "sum") {
            // Experimental: a kept box adds the confidence of the boxes of
            // other passes it suppresses.
            const std::vector<io::StillBox> kept = io::mergePasses(boxes);
            // The sums go into a copy while the overlap tests keep reading the unchanged list.
            // Only the confidence is changed, so this mode ranks boxes differently from iou only
            // when confidence is the ranking value.
            std::vector<io::StillBox> summed = kept;
            for (size_t k = 0; k < kept.size(); ++k) {
                for (const io::StillBox& b : boxes) {
                    if (b.pass != kept[k].pass && io::boxIoU(b, kept[k]) >= io::kPassMergeIoU) {
                        // A box that overlaps several kept boxes adds its confidence only to the
                        // one it overlaps most. With an overlap of 0.7 to one and 0.6 to another,
                        // both above the limit, only the first gains. On an exact tie both do,
                        // since the comparison is strict.
                        bool nearer = true;
                        for (size_t j = 0; j < kept.size(); ++j)
                            if (j != k && io::boxIoU(b, kept[j]) > io::boxIoU(b, kept[k])) nearer = false;
                        if (nearer) summed[k].confidence += b.confidence;
                    }
                }
            }
            boxes = summed;
        } else {
            boxes = options.merge == "overlaps" ? mergeByOverlaps(boxes, run.passes[0].size, run.original)
                                                : io::mergePasses(boxes);
        }
    }
    std::vector<PhotoDetection> out;
    out.reserve(boxes.size());
    for (const io::StillBox& b : boxes) {
        // Evaluation works with a centre and one side length, so a rectangle is reduced to the
        // square of equal area: 40 by 90 becomes side 60. The chosen ranking value takes the place
        // of the score, and later thresholds are therefore in that unit.
        out.push_back({b.left + b.width / 2, b.top + b.height / 2, std::sqrt(b.width * b.height),
                       options.rank == "score" ? b.score : b.confidence});
    }
    return out;
}

// Offsets that trace the whole curve: one just above each distinct
// threshold at which a candidate starts to pass, thinned to a few hundred.
std::vector<double> sweepOffsets(const std::vector<PhotoRun>& runs, float bias) {
    // A candidate passes once its sum plus the shifted bias is above zero, so its threshold is the
    // offset -sum - bias. With a sum of -2.5 and a bias of 2.0 that is 0.5, and the offset
    // 0.500001 just lets it in.
    std::vector<double> thresholds;
    for (const PhotoRun& run : runs) {
        for (const PassRun& pass : run.passes) {
            for (const FinalCandidate& c : pass.candidates) {
                // A sum that is not finite gives no usable offset, and a NaN would break the
                // ordering that the sort relies on.
                if (std::isfinite(c.sum)) thresholds.push_back(-double(c.sum) - double(bias));
            }
        }
    }
    std::sort(thresholds.begin(), thresholds.end());
    // Zero is put in explicitly because evaluateFactors looks for exactly this value to report the
    // model at its own bias.
    std::vector<double> offsets{0.0};
    // The integer division keeps the sweep below about 800 offsets: 799 thresholds give step 1 and
    // are all used, while 1000 give step 2 and 500 offsets. Fewer than 400 would give step 0,
    // which the lower limit of 1 prevents.
    const size_t step = std::max<size_t>(1, thresholds.size() / 400);
    for (size_t i = 0; i < thresholds.size(); i += step) offsets.push_back(thresholds[i] + 1e-6);
    // Thinning can step over the last threshold, so it is added separately; the most lenient
    // offset, where the highest threshold is passed too, must be on the curve.
    if (!thresholds.empty()) offsets.push_back(thresholds.back() + 1e-6);
    std::sort(offsets.begin(), offsets.end());
    // unique removes only neighbouring duplicates, so the sort has to come first. Repeated offsets
    // would repeat a full evaluation for the same result.
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    return offsets;
}

// The factors run from 0.80 to 1.60 in steps of 0.05. Each one rescales the detector's boxes
// before they are compared with the annotations, whose framing of a face may be tighter or looser.
constexpr int kFactorCount = 17;
double factorAt(int f) { return 0.8 + 0.05 * f; }

// The rates and the average precision are all derived from the curve of the same factor. at50 and
// at10 are detection rates at 50 and 10 false positives, and run uses them to choose the best
// factor.
struct FactorResult {
    double factor;
    std::vector<CurvePoint> curve; // upper envelope over offsets and score thresholds
    double at50;
    double at10;
    double ap;
    CurvePoint atBiasZero;         // every box at the model's own bias
};

// For every box factor the curve over all bias offsets and, at each, all
// score thresholds.
std::vector<FactorResult> evaluateFactors(const std::vector<PhotoRun>& runs, const std::vector<GroundTruthPhoto>& photos,
                                          const std::vector<double>& offsets, const DetectorState& state,
                                          const Options& options, int faces) {
    // Indexed by offset, then by factor. All rows exist before the threads start and each task
    // writes only the row of its own offset, so no lock is needed.
    std::vector<std::vector<std::vector<CurvePoint>>> points(offsets.size(),
                                                             std::vector<std::vector<CurvePoint>>(kFactorCount));
    parallelFor(int(offsets.size()), options.threads, "", [&](int, int i) {
        // The detector state is shared by all tasks here, which is possible because it is only
        // read: for its bias and its capacity.
        const float bias = shiftedBias(state, offsets[size_t(i)]);
        std::vector<std::vector<RankedDetection>> ranked(kFactorCount);
        for (size_t p = 0; p < runs.size(); ++p) {
            // Computed once per photo and offset, outside the factor loop, because the box factor
            // affects only the matching and not which boxes are detected.
            const std::vector<PhotoDetection> detections = photoDetections(runs[p], bias, options, state.detectionCapacity);
            for (int f = 0; f < kFactorCount; ++f) {
                const std::vector<bool> matched = matchFlags(detections, photos[p].boxes, factorAt(f), 0.5);
                for (size_t d = 0; d < detections.size(); ++d) ranked[size_t(f)].push_back({detections[d].score, matched[d]});
            }
        }
        // The detections of all photos are ranked together, so a single score threshold applies to
        // the whole set rather than one per photo.
        for (int f = 0; f < kFactorCount; ++f) points[size_t(i)][size_t(f)] = rankedPoints(std::move(ranked[size_t(f)]), offsets[size_t(i)]);
    });
    std::vector<FactorResult> results;
    for (int f = 0; f < kFactorCount; ++f) {
        std::vector<CurvePoint> all;
        CurvePoint zero{0.0, 0, 0};
        for (size_t i = 0; i < offsets.size(); ++i) {
            const std::vector<CurvePoint>& at = points[i][size_t(f)];
            all.insert(all.end(), at.begin(), at.end());
            // The last point of a ranked list accepts every box. This relies on rankedPoints
            // returning at least one point even when nothing was detected.
            if (offsets[i] == 0.0) zero = at.back();
        }
        // The envelope takes the best of all offsets, and its points keep the offset and threshold
        // they came from. The trace in run needs both to rebuild the detections behind a point.
        FactorResult r{factorAt(f), upperEnvelope(std::move(all)), 0, 0, 0, zero};
        r.at50 = detectionRateAt(r.curve, faces, 50);
        r.at10 = detectionRateAt(r.curve, faces, 10);
        r.ap = averagePrecision(r.curve, faces);
        results.push_back(std::move(r));
    }
    return results;
}

// The photo resized and cropped to exactly width x height.
RgbImage fillFrame(const RgbImage& photo, int width, int height) {
    // The larger of the two ratios makes the picture cover the whole frame, and the overhang is
    // cropped evenly. A 640x640 photo for a 320x240 frame gets k = max(0.5, 0.375) = 0.5, becomes
    // 320x320 and loses 40 rows at the top and at the bottom.
    const double k = std::max(double(width) / photo.width, double(height) / photo.height);
    // Rounding up, with the frame side as the lower limit, ensures that the scaled picture never
    // falls short of the area to be cropped.
    const int w = std::max(width, int(std::ceil(photo.width * k)));
    const int h = std::max(height, int(std::ceil(photo.height * k)));
    const RgbImage scaled = k < 1.0 ? resizeArea(photo, w, h) : resizeUp(photo, w, h);
    return crop(scaled, (w - width) / 2, (h - height) / 2, width, height);
}

// Live candidates after each stage and time per frame, on the photos made
// into frames of one size, through the detector's own entry.
void reportFrames(const std::vector<RgbImage>& photos, const std::string& model, int width, int height) {
    // A separate detector, sized for exactly this frame. It is not held by a Worker, so each
    // return after a successful load has to release it.
    DetectorState state{};
    // The model's messages, if any, were shown at the first load.
    if (!loadModelQuietly(state, model, width, height).allocated) return;
    double sums[6] = {};
    double first = 0, groups = 0, detections = 0, seconds = 0;
    int firstMax = 0, runs = 0;
    for (const RgbImage& photo : photos) {
        // Scaling and conversion happen before the clock starts, so the reported time covers
        // processFrame alone.
        std::vector<uint8_t> frame = bottomUpBgrFrame(fillFrame(photo, width, height));
        FrameTrace trace{};
        int firstCount = 0;
        const auto start = std::chrono::steady_clock::now();
        processFrame(state, frame.data(), width, height, firstCount, 0, &trace);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        first += trace.firstStage;
        firstMax = std::max(firstMax, trace.firstStage);
        // A negative count in the trace is taken as zero so that it cannot lower the mean.
        for (int k = 0; k < 6; ++k) sums[k] += std::max(0, trace.afterStage[k]);
        groups += trace.groups;
        detections += trace.detections;
        ++runs;
    }
    // The means below divide by the number of frames, so an empty list ends here.
    if (runs == 0) {
        releaseModel(state);
        return;
    }
    std::printf("%dx%d frames (%d): first stage mean %.0f max %d; after stages 1-2: %.0f %.0f; groups %.1f; "
                "after stages 3-6: %.1f %.1f %.1f %.1f; detections %.2f; %.2f ms per frame\n",
                width, height, runs, first / runs, firstMax, sums[0] / runs, sums[1] / runs, groups / runs,
                sums[2] / runs, sums[3] / runs, sums[4] / runs, sums[5] / runs, detections / runs,
                1000 * seconds / runs);
    // The work of each stage: the candidates it sees times its units.
    const double seen[6] = {first / runs, sums[0] / runs, groups / runs, sums[2] / runs, sums[3] / runs, sums[4] / runs};
    std::printf("  work per frame (candidates x units):");
    double total = 0;
    // Stage 3 is charged with the groups and not with what stage 2 left, because grouping runs
    // between the two. The work is a product: 200 candidates at a stage of 10 units count as 2000.
    // The limit keeps the index within the stages the model has.
    for (int k = 0; k < std::min(6, int(state.nfullstages)); ++k) {
        const double work = seen[k] * state.stages[k].nhidden;
        total += work;
        std::printf(" stage %d %.0f x %d = %.0f;", k + 1, seen[k], state.stages[k].nhidden, work);
    }
    std::printf(" in all %.0f\n", total);
    releaseModel(state);
}

// For each point of the cascade, how many annotated faces still have a live
// window matching them (IoU >= 0.5 with the box factor) in the first pass:
// where faces are lost.
void traceFaces(const std::vector<GroundTruthPhoto>& photos, const std::vector<RgbImage>& originals,
                std::vector<std::unique_ptr<Worker>>& workers, const Options& options, double factor) {
    // These points, the names below and the six counters per photo belong together by position;
    // adding a point means changing all three and the loop limits.
    const CascadePoint points[] = {CascadePoint::firstStage, CascadePoint::afterStage1, CascadePoint::afterGrouping,
                                   CascadePoint::afterStage3, CascadePoint::afterStage4, CascadePoint::finalInput};
    const char* names[] = {"first stage", "stage 1", "stage 2 + grouping", "stage 3", "stage 4", "stage 5"};
    std::vector<std::array<int, 6>> found(photos.size());
    parallelFor(int(photos.size()), options.threads, "", [&](int worker, int i) {
        const RgbImage& photo = originals[size_t(i)];
        const io::ImageSize original{photo.width, photo.height};
        // Only the first planned pass is traced, so a face that is found only in a later pass
        // counts as lost here.
        const io::ImageSize size = io::planPasses(original, stillOptions(options)).front();
        const GreyImage grey = detectorGrey(passPicture(photo, size));
        DetectorState& state = workers[size_t(worker)]->state;
        for (int p = 0; p < 6; ++p) {
            // The cascade starts again from the grey picture for each point, since a run leaves
            // only the candidates alive at the point where it stopped.
            runCascadeTo(state, grey, points[p]);
            std::vector<PhotoDetection> windows;
            for (int32_t c = 0; c < state.candidateCount; ++c) {
                // Live means a score above zero. Written as a negation, the test also skips a NaN.
                if (!(state.candidates[c].score > 0.0f)) continue;
                const Window w = candidateWindow(state.candidates[c], points[p]);
                Detection d{};
                d.x = w.x;
                d.y = w.y;
                d.size = w.size;
                const io::StillBox b = io::stillBox(d, size, original, 0, 0);
                // The score plays no part in this count; only the place and the size of the window
                // are compared.
                windows.push_back({b.left + b.width / 2, b.top + b.height / 2, std::sqrt(b.width * b.height), 1.0f});
            }
            int hit = 0;
            for (const GroundTruthBox& face : photos[size_t(i)].boxes) {
                for (const PhotoDetection& d : windows) {
                    if (boxIoU(detectionBox(d, factor), face) >= 0.5) {
                        ++hit;
                        // Each face counts at most once however many windows match it. One window
                        // may count for several faces, as nothing marks it as used.
                        break;
                    }
                }
            }
            found[size_t(i)][size_t(p)] = hit;
        }
    });
    std::printf("faces with a matching live window in the first pass (box factor %.2f):", factor);
    for (int p = 0; p < 6; ++p) {
        int total = 0;
        for (const auto& f : found) total += f[size_t(p)];
        std::printf(" after %s %d;", names[p], total);
    }
    std::printf("\n");
}

// The enlargement is a whole factor; a fraction is refused for what it is
// rather than reported as out of range.
std::string wholeNumberFrom1To4(const std::string& text) {
    // The scan must convert exactly one item: "2" gives 1, while "1.5" reads 1 and then the point
    // as tail, gives 2 and is refused. Text without a leading number converts nothing. CLI11 takes
    // an empty result as valid and any other text as the error message.
    int value = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d%c", &value, &tail) != 1) return "expected a whole number from 1 to 4";
    return value >= 1 && value <= 4 ? std::string() : "expected a whole number from 1 to 4";
}

// Loads the first worker's detector with the loader's messages shown, each
// with the program and the file in front; a damaged model would be
// measured as if it were the trained one, so it is refused.
bool loadFirstDetector(DetectorState& state, const std::string& model, int width, int height) {
    // The loader's messages are printed before the result is judged, so they appear for a usable
    // model as well as for a refused one. Nothing is released here on failure; the Worker that
    // owns the state does that.
    const ModelLoad load = loadModelQuietly(state, model, width, height);
    printModelDiagnostics(stderr, "facescan-eval", model, load.lines);
    if (load.damage > 0) {
        std::fprintf(stderr, "facescan-eval: cannot use the model %s: %s\n", printableText(model).c_str(),
                     damagedModelText(load).c_str());
        return false;
    }
    if (!load.allocated) std::fprintf(stderr, "facescan-eval: cannot set up the detector\n");
    return load.allocated;
}

// The curve as CSV and as a plot, each through a checked output.
bool writeCurve(const std::string& prefix, const std::vector<CurvePoint>& curve, int faces) {
    std::string error;
    // The CSV is written first, so it stays in place if the plot then fails.
    if (!io::writeOutputFile(prefix + ".csv", curveCsv(curve, faces), error)) {
        std::fprintf(stderr, "facescan-eval: cannot write %s.csv: %s\n", printableText(prefix).c_str(), error.c_str());
        return false;
    }
    if (!writeCurvePng(prefix + ".png", curve, faces, 200, error)) {
        std::fprintf(stderr, "facescan-eval: cannot write %s.png: %s\n", printableText(prefix).c_str(), error.c_str());
        return false;
    }
    return true;
}

// Declared here so that main can stand before the long definition. Unnamed namespaces in one
// source file are the same namespace, so the definition below is this function.
int run(int argc, char** argv);

} // namespace

// Whatever the run, results that did not reach the standard output are a
// failure.
int main(int argc, char** argv) {
    // run returns on every path instead of ending the process, so its detectors are released
    // before the output is checked.
    return io::exitAfterOutput("facescan-eval", run(argc, argv));
}

namespace {

// The order matters: arguments and input are checked first, all photos are read so that the
// largest pass is known, and only then are the detectors sized. The cascade runs once per pass,
// and the sweep, the summary and the curve work from the stored candidates. The optional trace and
// frame reports run the detector again at the end.
int run(int argc, char** argv) {
    Options options;
    CLI::App app{"Evaluates the detector on annotated photos (gt lines: <image> x1 y1 x2 y2)."};
    app.add_option("gt", options.groundTruth, "ground-truth file")->required();
    app.add_option("images", options.imageDir, "folder of the photos")->required();
    app.add_option("--model", options.model, "model file")->capture_default_str();
    app.add_option("--upscale", options.upscale, "enlarge each photo by this factor before detection")
        ->check(wholeNumberFrom1To4)
        ->capture_default_str();
    app.add_option("--fit", options.fit, "fit each photo into WxH first, as the live program does (e.g. 640x480)");
    app.add_option("--phases", options.phases,
                   "1: one pass; 2: also the photo shrunk by 0.866, as facescan detect; 3: three pyramids interleaved")
        ->check(CLI::Range(1, 3))
        ->capture_default_str();
    app.add_option("--merge", options.merge,
                   "how the passes' boxes are merged: iou (as facescan detect) or overlaps (the design's overlap "
                   "elimination over both lists)")
        ->check(CLI::IsMember({"iou", "overlaps", "sum"}))
        ->capture_default_str();
    app.add_option("--rank", options.rank, "what ranks the boxes: confidence or score")
        ->check(CLI::IsMember({"confidence", "score"}))
        ->capture_default_str();
    app.add_option("--roc", options.rocPrefix, "write the curve to PREFIX.csv and PREFIX.png")->capture_default_str();
    app.add_option("--threads", options.threads, "worker threads (default: one per core)")
        ->check(CLI::Range(1, kMaxThreads))
        ->capture_default_str();
    app.add_flag("--trace", options.trace, "count the faces that still have a matching window after each stage");
    // The leading exclamation mark makes this a negated flag in CLI11: giving it sets frameReport
    // to false.
    app.add_flag("!--no-frames", options.frameReport, "skip the per-stage report on 320x240 and 640x480 frames");
    app.footer("Exit codes: 0 success, 1 unreadable input or output not written, 2 bad arguments, 3 model damaged or "
               "unreadable, or detector set-up failed.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports a request for help through the same exception; exit prints the text and
        // returns 0 for it. Its other codes are all turned into the usage code.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    int fitWidth = 0, fitHeight = 0;
    char tail = 0;
    // Exactly two conversions are required, so "640x480" passes, while "640" gives one and
    // "640x480p" gives three. After this check stillOptions can scan the same text without looking
    // at the result.
    if (!options.fit.empty() &&
        (std::sscanf(options.fit.c_str(), "%dx%d%c", &fitWidth, &fitHeight, &tail) != 2 || fitWidth < 19 || fitHeight < 19)) {
        std::fprintf(stderr, "facescan-eval: --fit %s: expected WxH, each side at least 19\n", options.fit.c_str());
        return kExitUsage;
    }

    std::vector<GroundTruthPhoto> photos;
    std::string error;
    if (!readGroundTruth(options.groundTruth, options.imageDir, photos, error)) {
        std::fprintf(stderr, "facescan-eval: reading the ground truth failed: %s\n", printableText(error).c_str());
        return kExitInput;
    }
    if (photos.empty()) {
        std::fprintf(stderr, "facescan-eval: the ground truth %s names no photo\n",
                     printableText(options.groundTruth).c_str());
        return kExitInput;
    }
    // Checked before the photos are read, so an unusable model file is reported without waiting
    // for the whole set.
    const std::string modelProblem = modelFileProblem(options.model);
    if (!modelProblem.empty()) {
        std::fprintf(stderr, "facescan-eval: cannot use the model %s: %s\n", printableText(options.model).c_str(),
                     modelProblem.c_str());
        return kExitModel;
    }

    // Both lists have their full size before the threads start, and each task touches only its own
    // index.
    std::vector<PhotoRun> runs(photos.size());
    std::vector<RgbImage> originals(photos.size());
    int faces = 0;
    for (const auto& p : photos) faces += int(p.boxes.size());
    parallelFor(int(photos.size()), options.threads, "reading", [&](int, int i) {
        PhotoRun& run = runs[size_t(i)];
        if (!loadRgb(photos[size_t(i)].path, originals[size_t(i)], run.error)) {
            // Errors are stored rather than printed by the threads. The loop that follows reports
            // the first one in photo order, whichever thread finished first.
            run.error = photos[size_t(i)].path + ": " + run.error;
            return;
        }
        run.original = {originals[size_t(i)].width, originals[size_t(i)].height};
        for (io::ImageSize size : io::planPasses(run.original, stillOptions(options))) run.passes.push_back({size, {}});
    });
    // One capacity for every photo: the largest pass of any.
    int capacityWidth = 19, capacityHeight = 19;
    for (const PhotoRun& run : runs) {
        if (!run.error.empty()) {
            std::fprintf(stderr, "facescan-eval: reading a photo failed: %s\n", printableText(run.error).c_str());
            return kExitInput;
        }
        // The two sides are maximised separately: passes of 640x300 and 300x480 give a capacity of
        // 640x480, which holds both.
        for (const PassRun& pass : run.passes) {
            capacityWidth = std::max(capacityWidth, pass.size.width);
            capacityHeight = std::max(capacityHeight, pass.size.height);
        }
    }
    std::vector<std::unique_ptr<Worker>> workers;
    for (int w = 0; w < options.threads; ++w) {
        workers.push_back(std::make_unique<Worker>());
        DetectorState& state = workers.back()->state;
        // Only the first load shows the loader's messages, or they would be repeated for every
        // thread. It also prints its own failure, which is why the message below is limited to the
        // later workers.
        if (w == 0 ? !loadFirstDetector(state, options.model, capacityWidth, capacityHeight)
                   : !loadModelQuietly(state, options.model, capacityWidth, capacityHeight).allocated) {
            if (w > 0) std::fprintf(stderr, "facescan-eval: cannot set up the detector\n");
            return kExitModel;
        }
    }
    const DetectorState& reference = workers[0]->state;
    // The sweep reads the bias at index 5, so a shorter model must be turned away before that.
    if (reference.nfullstages < 6) {
        std::fprintf(stderr, "facescan-eval: the model has %d stages; the evaluation sweeps the sixth stage's bias\n",
                     reference.nfullstages);
        return kExitModel;
    }

    // One counter per photo lets the threads add without sharing a total; the sum is formed after
    // they have finished.
    std::vector<int64_t> dropped(photos.size(), 0);
    parallelFor(int(photos.size()), options.threads, "detecting", [&](int worker, int i) {
        DetectorState& state = workers[size_t(worker)]->state;
        for (PassRun& pass : runs[size_t(i)].passes) {
            runCascadeTo(state, detectorGrey(passPicture(originals[size_t(i)], pass.size)), CascadePoint::finalInput);
            dropped[size_t(i)] += state.droppedCandidates;
            // The candidates are taken out before the next pass runs, because that pass reuses the
            // same detector state.
            pass.candidates = finalCandidates(state);
        }
    });
    int64_t droppedTotal = 0;
    for (int64_t d : dropped) droppedTotal += d;
    // This is only a warning: the run goes on, and a face whose windows were dropped may count as
    // missed.
    if (droppedTotal > 0) {
        std::fprintf(stderr, "facescan-eval: warning: %lld first-stage windows did not fit the candidate list\n",
                     (long long)droppedTotal);
    }

    const std::vector<double> offsets = sweepOffsets(runs, reference.stages[5].bias);
    const std::vector<FactorResult> results = evaluateFactors(runs, photos, offsets, reference, options, faces);
    // Factors are compared by the rate at 50 false positives, then at 10, then by average
    // precision. If all three are equal, max_element keeps the first, which is the smallest
    // factor.
    const FactorResult& best = *std::max_element(results.begin(), results.end(), [](const auto& a, const auto& b) {
        return std::tie(a.at50, a.at10, a.ap) < std::tie(b.at50, b.at10, b.ap);
    });

    std::printf("model %s: %d photos, %d faces, %s, %d phase%s%s, upscale %d, ranked by %s, IoU >= 0.5\n",
                printableText(options.model).c_str(), int(photos.size()), faces,
                options.fit.empty() ? "own size" : ("fitted to " + options.fit).c_str(), options.phases,
                options.phases > 1 ? "s" : "", options.phases > 1 ? (" merged by " + options.merge).c_str() : "",
                options.upscale, options.rank.c_str());
    std::printf("box factor:");
    for (const auto& r : results) std::printf(" %.2f:%.1f%%", r.factor, 100 * r.at50);
    std::printf("  (detection rate at 50 false positives)\n");
    std::printf("best box factor %.2f\n", best.factor);
    std::printf("false positives:");
    for (int fp : kReportedFalse) std::printf(" %6d", fp);
    std::printf("\ndetection rate: ");
    for (int fp : kReportedFalse) std::printf(" %5.1f%%", 100 * detectionRateAt(best.curve, faces, fp));
    std::printf("\naverage precision %.3f\n", best.ap);
    // The divisor is at least 1, so a ground truth without any face prints 0% instead of dividing
    // by zero.
    std::printf("at the model's own bias, every box: %d faces found (%.1f%%), %d false positives\n",
                best.atBiasZero.truePositives, 100.0 * best.atBiasZero.truePositives / std::max(1, faces),
                best.atBiasZero.falsePositives);

    // The summary is already printed at this point, so a curve that cannot be written does not
    // cost the measured results.
    if (!writeCurve(options.rocPrefix, best.curve, faces)) return kExitInput;
    std::printf("curve written to %s.csv and %s.png\n", printableText(options.rocPrefix).c_str(),
                printableText(options.rocPrefix).c_str());

    if (options.trace) {
        // At the 50-false-positive point: how many false positives sit on a
        // face (a box off in place or size) rather than on the background.
        const CurvePoint* at50 = nullptr;
        // Takes the point with the most true positives among those with at most 50 false
        // positives. The strict comparison keeps the earliest on a tie, and the pointer stays null
        // if no point qualifies.
        for (const CurvePoint& p : best.curve) {
            if (p.falsePositives <= 50 && (!at50 || p.truePositives > at50->truePositives)) at50 = &p;
        }
        if (at50) {
            // A point on the envelope is reproduced in two steps: its offset gives the bias for
            // the detections, and its threshold then drops the boxes ranked below it.
            const float bias = shiftedBias(reference, at50->offset);
            int onFace = 0, total = 0;
            for (size_t p = 0; p < runs.size(); ++p) {
                std::vector<PhotoDetection> detections = photoDetections(runs[p], bias, options, reference.detectionCapacity);
                const std::vector<bool> matched = matchFlags(detections, photos[p].boxes, best.factor, 0.5);
                for (size_t d = 0; d < detections.size(); ++d) {
                    if (matched[d] || detections[d].score < at50->threshold) continue;
                    double bestIoU = 0;
                    // The best overlap with any face of the photo decides. An unmatched box at 0.3
                    // counts as lying on a face, one at 0.05 as background.
                    for (const GroundTruthBox& face : photos[p].boxes)
                        bestIoU = std::max(bestIoU, boxIoU(detectionBox(detections[d], best.factor), face));
                    ++total;
                    onFace += bestIoU > 0.1;
                }
            }
            std::printf("at %d false positives: %d of them overlap a face (IoU 0.1 to 0.5)\n", total, onFace);
        }
        // Uses the same workers as the detection step. Their states are overwritten, which is
        // harmless because the candidates were copied out long before.
        traceFaces(photos, originals, workers, options, best.factor);
    }
    if (options.frameReport) {
        reportFrames(originals, options.model, 320, 240);
        reportFrames(originals, options.model, 640, 480);
    }
    return kExitOk;
}

} // namespace
