#include "tools/train/trainer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <unistd.h>

#include "detector/final_stage.h"
#include "detector/network_stage.h"
#include "model/model_loader.h"
#include "tools/common/datasets.h"
#include "tools/common/model_file.h"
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
    int svmSamples;
    double facePass;        // share of calibration faces the stage must keep
    int sceneVariants;      // frames made from each scene photo
    int facesPerPhoto;      // augmented frames per face
    int maxScenePerFrame;
    size_t maxPositives;
    size_t maxNegatives;
    int logisticEpochs = 0;
    bool hardNegatives = false;
    bool gradient = false;  // then refine every parameter by gradient descent
    int epochs = 0;
    double learningRate = 0.0;
};

struct Data {
    std::vector<FacePhotoSet> fitFaces;
    std::vector<FacePhotoSet> calibrationFaces;
    std::vector<std::string> fitScenes;
    std::vector<std::string> heldOutScenes;
};

bool inCalibration(const std::string& path, uint64_t seed) {
    return std::hash<std::string>{}(fs::path(path).filename().string() + std::to_string(seed)) % 100 < 15;
}

bool loadData(const TrainOptions& options, Data& data, std::string& error) {
    const fs::path root(options.dataRoot);
    std::vector<AnnotatedPhoto> webFaces;
    const fs::path web = root / "faces-photos" / "caltech-webfaces";
    if (!readEyeFile((web / "eyes.txt").string(), web.string(), webFaces, error)) return false;
    // The aligned photos share one face: tight window 80 px at (75, 82).
    std::vector<AnnotatedPhoto> aligned = alignedPhotos((root / "faces-photos" / "lfw").string(), {75.0, 82.0, 80.0});
    std::vector<std::string> scenes = imageFiles((root / "nonfaces" / "scenes").string());
    if (webFaces.empty() || aligned.empty() || scenes.empty()) {
        error = "no face photos or scenes under " + root.string();
        return false;
    }
    if (options.smoke) {
        webFaces.resize(std::min<size_t>(webFaces.size(), 24));
        aligned.resize(std::min<size_t>(aligned.size(), 24));
        scenes.resize(std::min<size_t>(scenes.size(), 8));
    }
    FacePhotoSet fitWeb, fitAligned, calWeb, calAligned;
    for (auto& photo : webFaces) (inCalibration(photo.path, options.seed) ? calWeb : fitWeb).photos.push_back(photo);
    for (auto& photo : aligned) (inCalibration(photo.path, options.seed) ? calAligned : fitAligned).photos.push_back(photo);
    data.fitFaces = {fitWeb, fitAligned};
    data.calibrationFaces = {calWeb, calAligned};
    for (auto& scene : scenes) (inCalibration(scene, options.seed) ? data.heldOutScenes : data.fitScenes).push_back(scene);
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

std::vector<float> runtimeSums(const std::vector<Sample>& samples, const NetStage& stage, bool final) {
    std::vector<float> sums(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) sums[i] = runtimeSum(samples[i].candidate, stage, final);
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
    const double capLimit = 30000;
    std::printf("first stage: %zu calibration faces, %zu reach it at fb %.2f; %zu scenes at the 640x480 fit\n",
                size_t(faceSamples.facesSeen), best.size(), runFb, scenes.size());
    std::printf("  %6s %10s %12s %12s\n", "fb", "face pass", "mean count", "max count");
    std::vector<std::pair<double, double>> table; // fb, face pass, for fb whose busiest frame fits
    for (int step = 0; step <= 16; ++step) {
        const double candidateFb = -0.8 + 0.05 * step;
        size_t passing = 0;
        for (auto& [face, score] : best) passing += score > float(-candidateFb);
        Model scan;
        scan.fb = candidateFb;
        SampleSet counts;
        if (!collectSamples(scan, {}, scenes, whole, collect, counts, error)) return false;
        double total = 0;
        size_t busiest = 0;
        for (int32_t count : counts.sceneCounts) {
            total += count;
            busiest = std::max(busiest, size_t(count));
        }
        const double pass = faceSamples.facesSeen ? double(passing) / double(faceSamples.facesSeen) : 0.0;
        std::printf("  %6.2f %9.1f%% %12.0f %12zu\n", candidateFb, 100.0 * pass, counts.sceneCounts.empty() ? 0.0 : total / counts.sceneCounts.size(),
                    busiest);
        if (double(busiest) < capLimit) table.emplace_back(candidateFb, pass);
    }
    // Past a point a more permissive threshold keeps hardly more faces but
    // multiplies the candidates: take the strictest one within a point of
    // the best face pass.
    double bestPass = 0.0;
    for (auto& [f, pass] : table) bestPass = std::max(bestPass, pass);
    fb = table.empty() ? -0.4 : table.back().first;
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (it->second >= bestPass - 0.01) fb = it->first;
    }
    std::printf("  chosen fb %.2f: the strictest within 1 point of the best face pass (%.1f%%) whose busiest\n"
                "  640x480 scene frame stays below %.0f candidates\n", fb, 100 * bestPass, capLimit);
    return true;
}

std::vector<StagePlan> stagePlans(bool smoke) {
    if (smoke) {
        std::vector<StagePlan> plans;
        for (CascadePoint point : {CascadePoint::firstStage, CascadePoint::afterStage1, CascadePoint::afterGrouping,
                                   CascadePoint::afterStage3, CascadePoint::afterStage4, CascadePoint::finalInput}) {
            plans.push_back({point, 3, 400, 0.995, 1, 1, 50, 4000, 8000});
        }
        return plans;
    }
    // point, units, SVM subset, face pass, scene variants, frames per face,
    // scene samples per frame, positives, negatives.  Every stage but the
    // last keeps nearly all faces; the last one's bias is the operating
    // point at user bias 0, where it keeps 90% of the faces that reach it
    // (about one false positive per photo; the wheel moves it).
    return {{CascadePoint::firstStage, 8, 12000, 0.998, 4, 2, 300, 150000, 300000},
            {CascadePoint::afterStage1, 24, 12000, 0.998, 6, 2, 300, 150000, 300000},
            {CascadePoint::afterGrouping, 100, 6000, 0.995, 10, 3, 300, 150000, 300000},
            {CascadePoint::afterStage3, 200, 6000, 0.995, 16, 3, 300, 150000, 300000},
            {CascadePoint::afterStage4, 400, 6000, 0.995, 24, 4, 300, 150000, 300000},
            {CascadePoint::finalInput, 4000, 8000, 0.90, 60, 6, 300, 150000, 300000, 0, true}};
}

// Fits stage k's units and output weights on the collected samples.
StageWeights fitStageOnSamples(int k, const StagePlan& plan, const TrainOptions& options, bool final, SampleSet& fit) {
    std::mt19937_64 rng(options.seed + uint64_t(k));
    subsample(fit.positives, plan.maxPositives, rng);
    std::vector<Sample> negatives = fit.negatives;
    subsample(negatives, plan.maxNegatives * 3 / 4, rng);
    subsample(fit.nearFace, plan.maxNegatives / 4, rng);
    negatives.insert(negatives.end(), fit.nearFace.begin(), fit.nearFace.end());

    SampleMatrix x(Eigen::Index(fit.positives.size() + negatives.size()), kWindowPixels);
    std::vector<int8_t> label;
    label.reserve(size_t(x.rows()));
    Eigen::Index row = 0;
    for (const Sample& s : fit.positives) {
        stageInput(s.candidate, final, x.row(row++).data());
        label.push_back(1);
    }
    for (const Sample& s : negatives) {
        stageInput(s.candidate, final, x.row(row++).data());
        label.push_back(-1);
    }
    KernelFitOptions fitOptions;
    fitOptions.units = plan.units;
    fitOptions.svmSamples = plan.svmSamples;
    fitOptions.refitAlways = true;
    fitOptions.logisticEpochs = plan.logisticEpochs;
    fitOptions.hardNegatives = plan.hardNegatives;
    fitOptions.seed = options.seed + uint64_t(k) * 7;
    StageWeights stage = fitKernelStage(x, label, fitOptions);
    if (plan.gradient) {
        GradientFitOptions gradientOptions;
        gradientOptions.epochs = plan.epochs;
        gradientOptions.learningRate = plan.learningRate;
        gradientOptions.positiveWeight = fitOptions.positiveWeight;
        gradientOptions.seed = fitOptions.seed + 1;
        stage = fitGradientStage(x, label, stage, gradientOptions);
    }
    return stage;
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
    SceneAugment sceneAugment;
    sceneAugment.variants = plan.sceneVariants;
    sceneAugment.blurChance = options.blurChance;
    collect.rule.nearScale = options.nearScale;
    if (final) {
        collect.rule.positiveIoU = options.finalPositiveIoU;
        collect.rule.negativeIoU = options.finalNegativeIoU;
    } else if (k >= 3) {
        if (options.groupPositiveIoU > 0) collect.rule.positiveIoU = options.groupPositiveIoU;
        if (options.groupNegativeIoU > 0) collect.rule.negativeIoU = options.groupNegativeIoU;
    }
    std::vector<FacePhotoSet> fitFaces = data.fitFaces;
    setAugment(fitFaces, plan.facesPerPhoto, options.blurChance);
    SampleSet fit;
    if (!collectSamples(model, fitFaces, data.fitScenes, sceneAugment, collect, fit, error)) return false;
    std::vector<FacePhotoSet> calFaces = data.calibrationFaces;
    setAugment(calFaces, 2, options.blurChance);
    SampleSet calibration;
    collect.seed += 500;
    collect.maxScenePerFrame = 1000000;
    if (!collectSamples(model, calFaces, data.heldOutScenes, sceneAugment, collect, calibration, error)) return false;
    std::printf("  reaching: %zu positives of %lld/%lld faces, %zu near-face and %zu scene negatives (%lld live on %lld frames)\n",
                fit.positives.size(), (long long)fit.facesReaching, (long long)fit.facesSeen, fit.nearFace.size(),
                fit.negatives.size(), (long long)fit.sceneCandidates, (long long)fit.sceneFrames);
    if (fit.positives.empty() || fit.negatives.size() + fit.nearFace.size() == 0) {
        error = "stage " + std::to_string(k) + ": no faces or no negatives reach it";
        return false;
    }

    const StageWeights stage = kept != nullptr ? *kept : fitStageOnSamples(k, plan, options, final, fit);

    // Quantise through the loader, then set the bias on the calibration
    // faces from the arithmetic that runs.
    model.stages.push_back(stage);
    DetectorState state{};
    const std::string scratch = "/tmp/facescan-train-" + std::to_string(::getpid()) + "-stage.dat";
    if (!loadIntoState(model, state, scratch, 64, 48, error)) return false;
    const NetStage& loaded = state.stages[k - 1];
    const std::vector<float> calSums = runtimeSums(calibration.positives, loaded, final);
    const float bias = biasForFacePass(calibration.positives, calSums, plan.facePass);
    model.stages.back().bias = bias;
    const PassFigures calPass = facePassRate(calibration.positives, calSums, bias);
    const PassFigures fitPass = facePassRate(fit.positives, runtimeSums(fit.positives, loaded, final), bias);
    const double sceneRate = passRate(runtimeSums(calibration.negatives, loaded, final), bias);
    const double nearRate = passRate(runtimeSums(calibration.nearFace, loaded, final), bias);
    const double fitSceneRate = passRate(runtimeSums(fit.negatives, loaded, final), bias);
    releaseModel(state);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  stage %d: %d units, bias %.6g\n", k, plan.units, double(bias));
    std::printf("    faces kept %.2f%% (held-out faces; %.2f%% of their windows), %.2f%% on fitting faces\n",
                100 * calPass.facePass, 100 * calPass.windowPass, 100 * fitPass.facePass);
    std::printf("    false positives passed: %.2f%% of held-out scene candidates (%zu), %.2f%% near-face (%zu), "
                "%.2f%% of fitting scene samples\n",
                100 * sceneRate, calibration.negatives.size(), 100 * nearRate, calibration.nearFace.size(),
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
    if (options.finalSvmSamples > 0) last.svmSamples = options.finalSvmSamples;
    if (options.finalFramesPerFace > 0) last.facesPerPhoto = options.finalFramesPerFace;
    if (options.finalSceneVariants > 0) last.sceneVariants = options.finalSceneVariants;
    if (options.finalLogisticEpochs > 0) last.logisticEpochs = options.finalLogisticEpochs;
    if (options.finalHardNegatives) last.hardNegatives = true;
    if (options.finalFacePass > 0) last.facePass = options.finalFacePass;
    if (options.calibrateOnly && resumed.size() < plans.size()) {
        error = options.resumeFrom + " has fewer than " + std::to_string(plans.size()) + " stages to calibrate";
        return false;
    }
    if (options.finalFit == "gradient") {
        last.gradient = true;
        last.epochs = options.finalEpochs;
        last.learningRate = options.finalLearningRate;
    } else if (options.finalFit != "kernel") {
        error = "unknown last-stage fit '" + options.finalFit + "' (kernel or gradient)";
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
