#include "tools/train/trainer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <random>
#include <set>

#include <unistd.h>

#include "detector/final_stage.h"
#include "detector/network_stage.h"
#include "model/model_loader.h"
#include "tools/common/datasets.h"
#include "tools/common/model_file.h"
#include "tools/common/parallel.h"
#include "tools/train/network_fit.h"
#include "tools/train/samples.h"
#include "tools/train/stage_fit.h"

namespace facescan::tools {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What each stage is given and how it is fitted.
struct StagePlan {
    CascadePoint point;
    int units;
    double facePass;        // share of calibration faces the stage must keep
    int sceneVariants;      // frames made from each scene photo
    int facesPerPhoto;      // augmented frames per face
    int maxScenePerFrame;
    size_t maxPositives;
    size_t maxNegatives;
    int epochs = 30;        // passes of gradient descent over all samples
    int rounds = 2;         // bootstrapping rounds: fresh scene frames mined for what the stage still passes
    int roundVariants = 8;  // frames per scene photo in each round
    double positiveIoU = 0.5;
    double negativeIoU = 0.3;
    Jitter jitter;          // re-sampled windows around faces (stages after grouping)
    double nearShare = 0.3; // share of the non-face weight carried by near-face windows
    double learningRate = 0.01;
    // Start from a kernel machine on a subset (its support vectors as the
    // units, output weights refitted on all samples) instead of centres
    // drawn from the samples.
    bool kernelStart = false;
    int svmSamples = 8000;
};

struct Data {
    std::vector<FacePhotoSet> fitFaces;
    std::vector<FacePhotoSet> calibrationFaces;
    std::vector<std::string> fitScenes;
    std::vector<std::string> heldOutScenes;
};

// FNV-1a over the file name and the seed: the same split on every standard
// library and machine.
uint64_t stableHash(const std::string& text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool heldOut(const std::string& path, uint64_t seed, int percent) {
    return stableHash(fs::path(path).filename().string() + "/" + std::to_string(seed)) % 100 < uint64_t(percent);
}

bool inCalibration(const std::string& path, uint64_t seed) {
    return heldOut(path, seed, 15);
}

bool loadData(const TrainOptions& options, Data& data, std::string& error) {
    const fs::path root(options.dataRoot);
    std::vector<AnnotatedPhoto> webFaces;
    const fs::path web = root / "faces-photos" / "caltech-webfaces";
    if (!readEyeFile((web / "eyes.txt").string(), web.string(), webFaces, error)) return false;
    // The aligned photos share one face: tight window 80 px at (75, 82).
    std::vector<AnnotatedPhoto> aligned = alignedPhotos((root / "faces-photos" / "lfw").string(), {75.0, 82.0, 80.0});
    // Every face-free photo set; a tenth of them (by name) stays out of the
    // fitting to measure what each stage passes.
    std::vector<std::string> scenes;
    for (const char* set : {"scenes", "scene15", "flowers17"}) {
        const std::vector<std::string> files = imageFiles((root / "nonfaces" / set).string());
        scenes.insert(scenes.end(), files.begin(), files.end());
    }
    if (webFaces.empty() || aligned.empty() || scenes.empty()) {
        error = "no face photos or scenes under " + root.string();
        return false;
    }
    if (options.smoke) {
        webFaces.resize(std::min<size_t>(webFaces.size(), 24));
        aligned.resize(std::min<size_t>(aligned.size(), 24));
        std::vector<std::string> few;
        for (size_t i = 0; i < scenes.size() && few.size() < 12; i += std::max<size_t>(1, scenes.size() / 12)) few.push_back(scenes[i]);
        scenes = few;
    }
    FacePhotoSet fitWeb, fitAligned, calWeb, calAligned;
    for (auto& photo : webFaces) (inCalibration(photo.path, options.seed) ? calWeb : fitWeb).photos.push_back(photo);
    for (auto& photo : aligned) (inCalibration(photo.path, options.seed) ? calAligned : fitAligned).photos.push_back(photo);
    data.fitFaces = {fitWeb};
    data.calibrationFaces = {calWeb};
    if (!options.withoutAligned) {
        data.fitFaces.push_back(fitAligned);
        data.calibrationFaces.push_back(calAligned);
    }
    for (auto& scene : scenes) (heldOut(scene, options.seed, 10) ? data.heldOutScenes : data.fitScenes).push_back(scene);
    if (data.heldOutScenes.empty()) data.heldOutScenes.push_back(data.fitScenes.back());
    std::printf("data: %zu + %zu face photos for fitting, %zu + %zu for calibration, %zu + %zu scenes (fit, held out)\n",
                fitWeb.photos.size(), fitAligned.photos.size(), calWeb.photos.size(), calAligned.photos.size(),
                data.fitScenes.size(), data.heldOutScenes.size());
    return true;
}

void setAugment(std::vector<FacePhotoSet>& sets, int perFace, double blurChance) {
    for (auto& set : sets) {
        set.augment.perFace = perFace;
        set.augment.blurChance = blurChance;
    }
}

// The vector a stage compares with its centres: the standardised patch for
// stages 1 to 5, the normalised patch scaled by its constant for the last.
void stageInput(const Candidate& c, bool final, float* out) {
    for (int i = 0; i < kWindowPixels; ++i) {
        out[i] = final ? float(c.patch[i]) * c.invDev : (float(c.patch[i]) - c.mean) * c.invDev;
    }
}

// The stage's output before its bias, with the arithmetic the detector runs.
float runtimeSum(const Candidate& c, const NetStage& stage, bool final) {
    Candidate copy = c;
    copy.score = 1.0f;
    NetStage unbiased = stage;
    unbiased.bias = 0.0f;
    if (final) evaluateFinalStage(&copy, 1, unbiased);
    else evaluateStage(&copy, 1, unbiased);
    return copy.score;
}

// The sums of many samples, shared among the threads in chunks.
std::vector<float> runtimeSums(const std::vector<Sample>& samples, const NetStage& stage, bool final, int threads) {
    std::vector<float> sums(samples.size());
    const int chunk = 512;
    const int chunks = int((samples.size() + chunk - 1) / chunk);
    parallelFor(chunks, threads, "", [&](int, int c) {
        const size_t end = std::min(samples.size(), size_t(c + 1) * chunk);
        for (size_t i = size_t(c) * chunk; i < end; ++i) sums[i] = runtimeSum(samples[i].candidate, stage, final);
    });
    return sums;
}

// Highest bias (in single precision) that still keeps the given share of
// faces: a face is kept when its best positive passes.
float biasForFacePass(const std::vector<Sample>& positives, const std::vector<float>& sums, double share) {
    std::map<int64_t, float> best;
    for (size_t i = 0; i < positives.size(); ++i) {
        auto [it, added] = best.try_emplace(positives[i].face, sums[i]);
        if (!added) it->second = std::max(it->second, sums[i]);
    }
    std::vector<float> faces;
    for (auto& [face, score] : best) faces.push_back(std::isnan(score) ? -1e30f : score);
    if (faces.empty()) return 0.0f;
    std::sort(faces.begin(), faces.end());
    const size_t lost = size_t(std::floor((1.0 - share) * double(faces.size())));
    const float threshold = faces[std::min(lost, faces.size() - 1)];
    // score = sum + bias must be strictly positive for the threshold face.
    return std::nextafter(-threshold, std::numeric_limits<float>::infinity());
}

struct PassFigures {
    double facePass;   // faces keeping a positive
    double windowPass; // positive samples passing
};

PassFigures facePassRate(const std::vector<Sample>& positives, const std::vector<float>& sums, float bias) {
    std::map<int64_t, bool> kept;
    size_t passing = 0;
    for (size_t i = 0; i < positives.size(); ++i) {
        const bool pass = sums[i] + bias > 0.0f;
        passing += pass;
        kept[positives[i].face] = kept[positives[i].face] || pass;
    }
    size_t faces = 0;
    for (auto& [face, k] : kept) faces += k;
    return {kept.empty() ? 0.0 : double(faces) / kept.size(),
            positives.empty() ? 0.0 : double(passing) / positives.size()};
}

double passRate(const std::vector<float>& sums, float bias) {
    if (sums.empty()) return 0.0;
    size_t passing = 0;
    for (float s : sums) passing += s + bias > 0.0f;
    return double(passing) / sums.size();
}

template <typename T>
void subsample(std::vector<T>& items, size_t limit, std::mt19937_64& rng) {
    if (items.size() <= limit) return;
    std::shuffle(items.begin(), items.end(), rng);
    items.resize(limit);
}

std::string pointName(CascadePoint point) {
    switch (point) {
    case CascadePoint::firstStage: return "first-stage windows";
    case CascadePoint::afterStage1: return "windows after stage 1";
    case CascadePoint::afterGrouping: return "re-extracted groups";
    case CascadePoint::afterStage3: return "groups after stage 3";
    case CascadePoint::afterStage4: return "groups after stage 4";
    case CascadePoint::finalInput: return "normalised groups after stage 5";
    }
    return "";
}

// Measures the first stage on calibration faces and on the scenes at the
// 640 x 480 fit, and picks fb: the most permissive threshold whose busiest
// scene frame stays below capLimit candidates.
bool chooseFb(const Data& data, const TrainOptions& options, double& fb, std::string& error) {
    const double runFb = 0.6;
    Model probe;
    probe.fb = runFb;
    CollectOptions collect;
    collect.point = CascadePoint::firstStage;
    collect.maxPositivesPerFace = 100000;
    collect.maxNearPerFrame = 0;
    collect.maxScenePerFrame = 1000000;
    collect.workers = options.threads;
    collect.seed = options.seed;
    std::vector<FacePhotoSet> faces = data.calibrationFaces;
    setAugment(faces, 1, 0.0);
    SampleSet faceSamples;
    if (!collectSamples(probe, faces, {}, SceneAugment{}, collect, faceSamples, error)) return false;
    std::map<int64_t, float> best;
    for (const Sample& s : faceSamples.positives) {
        const float score = s.candidate.score - float(runFb);
        auto [it, added] = best.try_emplace(s.face, score);
        if (!added) it->second = std::max(it->second, score);
    }
    // One frame per scene, the whole photo at the 640 x 480 fit, scanned
    // at each threshold (the cap would cut a single permissive scan short).
    std::vector<std::string> scenes = data.fitScenes;
    scenes.insert(scenes.end(), data.heldOutScenes.begin(), data.heldOutScenes.end());
    SceneAugment whole;
    whole.variants = 1;
    collect.maxScenePerFrame = 0;
    // Real faces score lower on the built-in stage than the photo sets'
    // (on the development set 213 of 256 faces reach it at -0.40, 233 at
    // -0.35 and 244 at -0.30, while the held-out training faces gain only
    // 3 points), so the threshold is as permissive as the frame's cost
    // allows: a mean of at most a fifth of the candidate list on 640 x 480
    // scenes, and hardly any frame at the list's end.
    const double meanLimit = kCandidateCapacity / 5.0;
    const double fullLimit = 0.005;
    std::printf("first stage: %zu calibration faces, %zu reach it at fb %.2f; %zu scenes at the 640x480 fit\n",
                size_t(faceSamples.facesSeen), best.size(), runFb, scenes.size());
    std::printf("  %6s %10s %12s %12s %12s\n", "fb", "face pass", "mean count", "max count", "frames full");
    std::vector<std::pair<double, double>> table; // fb, face pass, for fb within the limits
    for (int step = 0; step <= 16; ++step) {
        const double candidateFb = -0.8 + 0.05 * step;
        size_t passing = 0;
        for (auto& [face, score] : best) passing += score > float(-candidateFb);
        Model scan;
        scan.fb = candidateFb;
        SampleSet counts;
        if (!collectSamples(scan, {}, scenes, whole, collect, counts, error)) return false;
        double total = 0;
        size_t busiest = 0, full = 0;
        for (int32_t count : counts.sceneCounts) {
            total += count;
            busiest = std::max(busiest, size_t(count));
            full += count >= kCandidateCapacity;
        }
        const double frames = double(std::max<size_t>(1, counts.sceneCounts.size()));
        const double pass = faceSamples.facesSeen ? double(passing) / double(faceSamples.facesSeen) : 0.0;
        std::printf("  %6.2f %9.1f%% %12.0f %12zu %11.2f%%\n", candidateFb, 100.0 * pass, total / frames, busiest,
                    100.0 * double(full) / frames);
        if (total / frames <= meanLimit && double(full) / frames <= fullLimit) table.emplace_back(candidateFb, pass);
    }
    fb = table.empty() ? -0.4 : table.back().first;
    std::printf("  chosen fb %.2f: the most permissive whose mean 640x480 scene count stays within %.0f and that\n"
                "  fills the candidate list on at most %.1f%% of them\n", fb, meanLimit, 100 * fullLimit);
    return true;
}

std::vector<StagePlan> stagePlans(bool smoke) {
    if (smoke) {
        std::vector<StagePlan> plans;
        for (CascadePoint point : {CascadePoint::firstStage, CascadePoint::afterStage1, CascadePoint::afterGrouping,
                                   CascadePoint::afterStage3, CascadePoint::afterStage4, CascadePoint::finalInput}) {
            StagePlan plan{point, 3, 0.995, 1, 1, 50, 4000, 8000, 30, 2, 8, 0.5, 0.3, {}, 0.3, 0.01};
            plan.epochs = 2;
            plan.rounds = 1;
            plan.roundVariants = 1;
            if (point >= CascadePoint::afterGrouping) plan.jitter = {2, 2};
            plans.push_back(plan);
        }
        return plans;
    }
    // point, units, face pass, scene variants, frames per face, scene
    // samples per frame, positives, negatives.  Every stage but the last
    // keeps nearly all faces; the last one's bias is the operating point at
    // user bias 0.
    std::vector<StagePlan> plans = {
        {CascadePoint::firstStage, 8, 0.998, 4, 2, 200, 300000, 400000, 30, 2, 8, 0.5, 0.3, {}, 0.3, 0.01},
        {CascadePoint::afterStage1, 8, 0.998, 6, 2, 200, 300000, 400000, 30, 2, 8, 0.5, 0.3, {}, 0.3, 0.01},
        {CascadePoint::afterGrouping, 64, 0.999, 12, 3, 200, 300000, 400000, 30, 2, 8, 0.5, 0.3, {}, 0.3, 0.01},
        {CascadePoint::afterStage3, 128, 0.999, 20, 3, 200, 300000, 400000, 30, 2, 8, 0.5, 0.3, {}, 0.3, 0.01},
        {CascadePoint::afterStage4, 256, 0.999, 30, 4, 200, 300000, 400000, 30, 2, 8, 0.5, 0.3, {}, 0.3, 0.01},
        {CascadePoint::finalInput, 1000, 0.90, 40, 6, 200, 300000, 400000, 30, 2, 8, 0.5, 0.3, {}, 0.3, 0.01},
    };
    // Stages 3 to 5 also see faces re-sampled at grouping's spread of
    // offsets and sizes and the parts and surroundings of faces; the last
    // stage only the windows the cascade gives.
    for (StagePlan& plan : plans) {
        if (plan.point >= CascadePoint::afterGrouping && plan.point < CascadePoint::finalInput) plan.jitter = {4, 4};
    }
    // The last stage is mined three times: each round still finds a few
    // hundred scene windows per thousand frames it passes, and three rounds
    // measured better on the development set than one (45.7% against
    // 44.5% at 50 false positives, average precision 0.495 against 0.487).
    plans.back().rounds = 3;
    return plans;
}

void addRows(const std::vector<Sample>& samples, int8_t label, float weight, bool final, SampleMatrix& x,
             std::vector<int8_t>& labels, std::vector<float>& weights, Eigen::Index& row) {
    for (const Sample& s : samples) {
        stageInput(s.candidate, final, x.row(row++).data());
        labels.push_back(label);
        weights.push_back(weight);
    }
}

// The held-out faces and non-faces that choose the best epoch: every face
// and at most limit non-faces, a random share of each kind.
FitMonitor monitorOf(const SampleSet& calibration, bool final, double facePass, size_t limit, uint64_t seed) {
    FitMonitor monitor;
    monitor.facePass = facePass;
    std::mt19937_64 rng(seed);
    const size_t all = calibration.negatives.size() + calibration.nearFace.size();
    const double share = all > limit ? double(limit) / double(all) : 1.0;
    std::vector<const Sample*> rows;
    for (const Sample& s : calibration.positives) rows.push_back(&s);
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    for (const auto* set : {&calibration.negatives, &calibration.nearFace}) {
        for (const Sample& s : *set) {
            if (draw(rng) < share) rows.push_back(&s);
        }
    }
    monitor.x.resize(Eigen::Index(rows.size()), kWindowPixels);
    for (size_t r = 0; r < rows.size(); ++r) {
        stageInput(rows[r]->candidate, final, monitor.x.row(Eigen::Index(r)).data());
        monitor.face.push_back(rows[r]->face >= 0 && r < calibration.positives.size() ? rows[r]->face : -1);
    }
    return monitor;
}

// Fits stage k on the collected samples, from start when given.
StageWeights fitStageOnSamples(int k, const StagePlan& plan, const TrainOptions& options, bool final, const SampleSet& fit,
                               const FitMonitor& monitor, const Model& model, const StageWeights* start, int epochs) {
    const size_t n = fit.positives.size() + fit.negatives.size() + fit.nearFace.size();
    SampleMatrix x(Eigen::Index(n), kWindowPixels);
    std::vector<int8_t> labels;
    std::vector<float> weights;
    labels.reserve(n);
    weights.reserve(n);
    Eigen::Index row = 0;
    // Scene and near-face non-faces share the non-face weight as planned.
    const double scenes = double(fit.negatives.size());
    const double near = double(fit.nearFace.size());
    const double nearShare = near > 0 && scenes > 0 ? plan.nearShare : (near > 0 ? 1.0 : 0.0);
    const float sceneWeight = scenes > 0 ? float((1 - nearShare) * (scenes + near) / scenes) : 0.0f;
    const float nearWeight = near > 0 ? float(nearShare * (scenes + near) / near) : 0.0f;
    // A face with many windows would otherwise outweigh one with few, and
    // the faces with few are the hard ones.
    std::map<int64_t, int> windowsOfFace;
    for (const Sample& s : fit.positives) ++windowsOfFace[s.face];
    for (const Sample& s : fit.positives) {
        stageInput(s.candidate, final, x.row(row++).data());
        labels.push_back(1);
        weights.push_back(float(1.0 / std::sqrt(double(windowsOfFace[s.face]))));
    }
    addRows(fit.negatives, -1, sceneWeight, final, x, labels, weights, row);
    addRows(fit.nearFace, -1, nearWeight, final, x, labels, weights, row);
    NetworkFitOptions fitOptions;
    fitOptions.units = plan.units;
    fitOptions.epochs = epochs;
    fitOptions.learningRate = start != nullptr ? plan.learningRate / 2 : plan.learningRate;
    fitOptions.centreLimit = final ? 3.6 : 4.0;
    fitOptions.seed = options.seed + uint64_t(k) * 7;
    fitOptions.batch = plan.units >= 256 ? 1024 : 4096;
    fitOptions.squaredLoss = options.loss == "squared";
    fitOptions.label = "stage " + std::to_string(k);
    // FACESCAN_TRAIN_SNAPSHOTS=DIR keeps the model after every epoch of
    // every fit, for measuring elsewhere how the fit goes.
    static int fitNumber = 0;
    ++fitNumber;
    if (const char* dir = std::getenv("FACESCAN_TRAIN_SNAPSHOTS")) {
        fitOptions.onEpoch = [dir, k, fit = fitNumber, base = &model](int epoch, const StageWeights& w) {
            Model m = *base;
            m.stages.resize(size_t(k - 1));
            m.stages.push_back(w);
            std::string error;
            saveModel(m, std::string(dir) + "/fit" + std::to_string(fit) + "-stage" + std::to_string(k) + "-epoch" +
                             std::to_string(epoch) + ".dat",
                      error);
        };
    }
    std::printf("  fitting %d units on %zu samples (%zu faces, %zu scene and %zu near-face non-faces), %d epochs\n",
                plan.units, n, fit.positives.size(), fit.negatives.size(), fit.nearFace.size(), epochs);
    std::fflush(stdout);
    StageWeights kernel;
    if (start == nullptr && plan.kernelStart) {
        KernelFitOptions kernelOptions;
        kernelOptions.units = plan.units;
        kernelOptions.svmSamples = plan.svmSamples;
        kernelOptions.refitAlways = true;
        kernelOptions.hardNegatives = final;
        kernelOptions.seed = fitOptions.seed;
        kernel = fitKernelStage(x, labels, kernelOptions);
        start = &kernel;
        fitOptions.learningRate = plan.learningRate / 4;
    }
    return fitNetworkStage(x, labels, weights, start, fitOptions, &monitor);
}

// Loads the model's stages through the detector's loader, so that biases
// are set on the quantised weights with the arithmetic that runs.
bool loadedStage(const Model& model, int k, DetectorState& state, std::string& error) {
    const std::string scratch = "/tmp/facescan-train-" + std::to_string(::getpid()) + "-stage.dat";
    return loadIntoState(model, state, scratch, 64, 48, error) && state.nfullstages >= k;
}

// Sets stage k's bias (the last stage of the model) to keep the planned
// share of the calibration faces.
bool calibrateBias(int k, const StagePlan& plan, const TrainOptions& options, bool final, const SampleSet& calibration,
                   Model& model, std::string& error) {
    DetectorState state{};
    if (!loadedStage(model, k, state, error)) return false;
    const std::vector<float> sums = runtimeSums(calibration.positives, state.stages[k - 1], final, options.threads);
    model.stages.back().bias = biasForFacePass(calibration.positives, sums, plan.facePass);
    releaseModel(state);
    return true;
}

// Mines fresh scene frames for the non-faces stage k (calibrated) still
// passes and adds them to the fit set; returns how many were found.
bool mineHardNegatives(int k, int round, const StagePlan& plan, const Data& data, const TrainOptions& options,
                       const Model& model, SampleSet& fit, std::string& error) {
    CollectOptions collect;
    collect.point = plan.point;
    // About twice what the fit set takes, spread over every frame, so that
    // the frames where the stage fails most cannot crowd out the rest.
    const double frames = double(std::max<size_t>(1, data.fitScenes.size())) * plan.roundVariants;
    collect.maxScenePerFrame = std::max(5, std::min(plan.maxScenePerFrame, int(double(plan.maxNegatives) / frames)));
    collect.workers = options.threads;
    collect.seed = options.seed + uint64_t(k) * 1000 + uint64_t(round) * 77;
    collect.filterStage = k;
    collect.skipFaces = true;
    SceneAugment sceneAugment;
    sceneAugment.variants = plan.roundVariants;
    sceneAugment.blurChance = options.blurChance;
    SampleSet mined;
    if (!collectSamples(model, {}, data.fitScenes, sceneAugment, collect, mined, error)) return false;
    std::printf("  round %d: %lld scene frames, %zu non-faces still pass stage %d (%.2f per frame)\n", round,
                (long long)mined.sceneFrames, size_t(mined.sceneCandidates), k,
                mined.sceneFrames ? double(mined.sceneCandidates) / double(mined.sceneFrames) : 0.0);
    std::fflush(stdout);
    std::mt19937_64 rng(options.seed + uint64_t(k) * 31 + uint64_t(round));
    // The fit set keeps its size: the mined windows replace random old ones.
    subsample(mined.negatives, plan.maxNegatives / 2, rng);
    subsample(fit.negatives, plan.maxNegatives - mined.negatives.size(), rng);
    fit.negatives.insert(fit.negatives.end(), mined.negatives.begin(), mined.negatives.end());
    return true;
}

// Where grouping puts the windows of the faces that reach it: the offset and
// size error of each face's best re-extracted window, in face sides.
void reportPlacement(const SampleSet& samples) {
    std::map<int64_t, const Sample*> best;
    for (const Sample& s : samples.positives) {
        if (s.jittered) continue;
        auto [it, added] = best.try_emplace(s.face, &s);
        if (!added && s.iou > it->second->iou) it->second = &s;
    }
    if (best.empty()) return;
    std::vector<double> iou, offset, scale;
    for (auto& [face, s] : best) {
        iou.push_back(s->iou);
        offset.push_back(std::hypot(s->dx, s->dy));
        scale.push_back(std::abs(s->logScale));
    }
    auto quantile = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
    };
    size_t tight = 0;
    for (double v : iou) tight += v >= 0.65;
    std::printf("  placement of the best group window per face (%zu faces): IoU median %.3f, %.1f%% at 0.65 or more; "
                "centre offset median %.3f, 90%% %.3f face sides; |log size ratio| median %.3f, 90%% %.3f\n",
                best.size(), quantile(iou, 0.5), 100.0 * double(tight) / double(iou.size()), quantile(offset, 0.5),
                quantile(offset, 0.9), quantile(scale, 0.5), quantile(scale, 0.9));
}

// stage: the weights to calibrate instead of fitting new ones (calibrateOnly).
bool trainStage(int k, const StagePlan& plan, const Data& data, const TrainOptions& options, Model& model,
                const StageWeights* kept, std::string& error) {
    const auto start = Clock::now();
    const bool final = plan.point == CascadePoint::finalInput;
    std::printf("stage %d: %s, %d units\n", k, pointName(plan.point).c_str(), plan.units);
    std::fflush(stdout);
    CollectOptions collect;
    collect.point = plan.point;
    collect.maxScenePerFrame = plan.maxScenePerFrame;
    collect.workers = options.threads;
    collect.seed = options.seed + uint64_t(k) * 1000;
    collect.rule.positiveIoU = plan.positiveIoU;
    collect.rule.negativeIoU = plan.negativeIoU;
    collect.rule.nearScale = options.nearScale;
    collect.jitter = plan.jitter;
    SceneAugment sceneAugment;
    sceneAugment.variants = plan.sceneVariants;
    sceneAugment.blurChance = options.blurChance;
    std::vector<FacePhotoSet> fitFaces = data.fitFaces;
    setAugment(fitFaces, plan.facesPerPhoto, options.blurChance);
    for (auto& set : fitFaces) {
        if (options.maxRotationDegrees >= 0) set.augment.maxRotation = options.maxRotationDegrees * std::numbers::pi / 180.0;
        set.augment.minSqueeze = options.minSqueeze;
    }
    SampleSet fit;
    if (!collectSamples(model, fitFaces, data.fitScenes, sceneAugment, collect, fit, error)) return false;
    std::vector<FacePhotoSet> calFaces = data.calibrationFaces;
    setAugment(calFaces, 2, options.blurChance);
    SampleSet calibration;
    collect.seed += 500;
    // Enough of every held-out frame to measure rates of a tenth of a
    // percent, without holding the millions that reach the first stages.
    collect.maxScenePerFrame = 1000;
    if (!collectSamples(model, calFaces, data.heldOutScenes, sceneAugment, collect, calibration, error)) return false;
    std::printf("  reaching: %zu positives of %lld/%lld faces, %zu near-face and %zu scene negatives (%lld live on %lld frames)\n",
                fit.positives.size(), (long long)fit.facesReaching, (long long)fit.facesSeen, fit.nearFace.size(),
                fit.negatives.size(), (long long)fit.sceneCandidates, (long long)fit.sceneFrames);
    if (plan.point >= CascadePoint::afterGrouping) reportPlacement(calibration);
    if (fit.positives.empty() || fit.negatives.size() + fit.nearFace.size() == 0) {
        error = "stage " + std::to_string(k) + ": no faces or no negatives reach it";
        return false;
    }
    std::mt19937_64 rng(options.seed + uint64_t(k));
    subsample(fit.positives, plan.maxPositives, rng);
    subsample(fit.negatives, plan.maxNegatives, rng);
    subsample(fit.nearFace, plan.maxNegatives / 2, rng);
    const FitMonitor monitor = monitorOf(calibration, final, plan.facePass, 300000, options.seed + uint64_t(k) * 13);

    StageWeights stage;
    if (kept != nullptr) {
        stage = *kept;
    } else {
        stage = fitStageOnSamples(k, plan, options, final, fit, monitor, model, nullptr, plan.epochs);
        for (int round = 1; round <= plan.rounds; ++round) {
            model.stages.push_back(stage);
            if (!calibrateBias(k, plan, options, final, calibration, model, error)) return false;
            if (!mineHardNegatives(k, round, plan, data, options, model, fit, error)) return false;
            stage = model.stages.back();
            model.stages.pop_back();
            stage = fitStageOnSamples(k, plan, options, final, fit, monitor, model, &stage, std::max(1, plan.epochs / 2));
        }
    }

    // Quantise through the loader, then set the bias on the calibration
    // faces from the arithmetic that runs.
    model.stages.push_back(stage);
    if (!calibrateBias(k, plan, options, final, calibration, model, error)) return false;
    DetectorState state{};
    if (!loadedStage(model, k, state, error)) return false;
    const NetStage& loaded = state.stages[k - 1];
    const float bias = float(model.stages.back().bias);
    const int threads = options.threads;
    const PassFigures calPass = facePassRate(calibration.positives, runtimeSums(calibration.positives, loaded, final, threads), bias);
    const PassFigures fitPass = facePassRate(fit.positives, runtimeSums(fit.positives, loaded, final, threads), bias);
    const double sceneRate = passRate(runtimeSums(calibration.negatives, loaded, final, threads), bias);
    const double nearRate = passRate(runtimeSums(calibration.nearFace, loaded, final, threads), bias);
    const double fitSceneRate = passRate(runtimeSums(fit.negatives, loaded, final, threads), bias);
    releaseModel(state);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double perFrame = calibration.sceneFrames ? double(calibration.sceneCandidates) / double(calibration.sceneFrames) : 0.0;
    std::printf("  stage %d: %d units, bias %.6g\n", k, stage.nhidden, double(bias));
    std::printf("    faces kept %.2f%% (held-out faces; %.2f%% of their windows), %.2f%% on fitting faces\n",
                100 * calPass.facePass, 100 * calPass.windowPass, 100 * fitPass.facePass);
    std::printf("    false positives passed: %.3f%% of held-out scene candidates (%zu, %.1f per frame reach the stage), "
                "%.2f%% near-face (%zu), %.3f%% of fitting scene samples\n",
                100 * sceneRate, calibration.negatives.size(), perFrame, 100 * nearRate, calibration.nearFace.size(),
                100 * fitSceneRate);
    std::printf("    time %.1f s\n", seconds);
    std::fflush(stdout);
    return true;
}

} // namespace

bool trainModel(const TrainOptions& options, std::string& error) {
    const auto start = Clock::now();
    Eigen::setNbThreads(options.threads);
    Data data;
    if (!loadData(options, data, error)) return false;
    Model model;
    std::vector<StageWeights> resumed;  // every stage of the resumed model
    if (!options.resumeFrom.empty()) {
        if (!readModel(options.resumeFrom, model, error)) return false;
        if (int(model.stages.size()) < options.startStage - 1) {
            error = options.resumeFrom + " has fewer than " + std::to_string(options.startStage - 1) + " stages";
            return false;
        }
        resumed = model.stages;
        model.stages.resize(size_t(options.startStage - 1));
        std::printf("kept fb %.3f and %d stages from %s\n", model.fb, options.startStage - 1, options.resumeFrom.c_str());
    } else if (options.startStage != 1 || options.calibrateOnly) {
        error = "--start-stage and --calibrate-only need --resume-from";
        return false;
    }
    if (options.fixedFb) {
        model.fb = *options.fixedFb;
    } else if (options.resumeFrom.empty() && !chooseFb(data, options, model.fb, error)) {
        return false;
    }
    std::vector<StagePlan> plans = stagePlans(options.smoke);
    StagePlan& last = plans.back();
    if (options.finalUnits > 0) last.units = options.finalUnits;
    if (options.finalFramesPerFace > 0) last.facesPerPhoto = options.finalFramesPerFace;
    if (options.finalSceneVariants > 0) last.sceneVariants = options.finalSceneVariants;
    if (options.finalFacePass > 0) last.facePass = options.finalFacePass;
    if (options.finalEpochs >= 0) last.epochs = options.finalEpochs;
    if (options.finalRounds >= 0) last.rounds = options.finalRounds;
    if (options.facePass > 0) {
        for (size_t k = 0; k + 1 < plans.size(); ++k) plans[k].facePass = options.facePass;
    }
    std::vector<int> units;
    for (size_t at = 0; at < options.stageUnits.size();) {
        const size_t comma = std::min(options.stageUnits.find(',', at), options.stageUnits.size());
        units.push_back(std::atoi(options.stageUnits.substr(at, comma - at).c_str()));
        at = comma + 1;
    }
    for (size_t k = 0; k < plans.size(); ++k) {
        StagePlan& plan = plans[k];
        if (k < units.size() && units[k] > 0) plan.units = units[k];
        plan.kernelStart = options.kernelStages.find(char('1' + k)) != std::string::npos;
        if (options.svmSamples > 0) plan.svmSamples = options.svmSamples;
        if (options.epochs > 0 && !(k + 1 == plans.size() && options.finalEpochs >= 0)) plan.epochs = options.epochs;
        if (options.nearShare > 0) plan.nearShare = options.nearShare;
        if (options.rounds >= 0) plan.rounds = options.rounds;
        const int jitter = plan.point == CascadePoint::finalInput && options.finalJitter >= 0 ? options.finalJitter : options.jitter;
        if (jitter >= 0 && plan.point >= CascadePoint::afterGrouping) plan.jitter.positives = plan.jitter.negatives = jitter;
        const bool grouped = plan.point >= CascadePoint::afterGrouping;
        const bool final = plan.point == CascadePoint::finalInput;
        plan.positiveIoU = final ? options.finalPositiveIoU : grouped ? options.groupPositiveIoU : options.positiveIoU;
        plan.negativeIoU = final ? options.finalNegativeIoU : grouped ? options.groupNegativeIoU : options.negativeIoU;
    }
    if (options.calibrateOnly && resumed.size() < plans.size()) {
        error = options.resumeFrom + " has fewer than " + std::to_string(plans.size()) + " stages to calibrate";
        return false;
    }
    for (size_t s = size_t(options.startStage - 1); s < plans.size(); ++s) {
        const StageWeights* kept = options.calibrateOnly ? &resumed[s] : nullptr;
        if (!trainStage(int(s) + 1, plans[s], data, options, model, kept, error)) return false;
        // The stages so far, so that a later stage can be retrained alone.
        if (!saveModel(model, options.output + ".partial", error)) return false;
    }
    std::remove((options.output + ".partial").c_str());
    if (!saveModel(model, options.output, error)) return false;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("wrote %s (fb %.3f, %zu stages) in %.0f s\n", options.output.c_str(), model.fb, model.stages.size(),
                seconds);
    return true;
}

} // namespace facescan::tools
