#include "tools/train/samples.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include <unistd.h>

#include "model/model_loader.h"
#include "tools/common/parallel.h"

namespace facescan::tools {

namespace {

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::mt19937_64 generatorFor(uint64_t seed, int64_t key, int64_t index) {
    return std::mt19937_64(mix(seed ^ mix(uint64_t(key) * 1315423911ull + uint64_t(index))));
}

double uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// A face box moved into a resized, possibly mirrored frame, then into the
// detector's mirrored index coordinates.
Window toDetector(double cx, double cy, double size, int frameWidth) {
    return {float(frameWidth - cx - 0.5), float(cy - 0.5), float(size)};
}

// Real photos are often softer than a sharp photo shrunk: some frames are
// shrunk further and enlarged back.
RgbImage soften(RgbImage image, double chance, std::mt19937_64& rng) {
    if (!(uniform(rng, 0, 1) < chance)) return image;
    const double factor = uniform(rng, 1.2, 2.2);
    const int w = std::max(1, int(std::lround(image.width / factor)));
    const int h = std::max(1, int(std::lround(image.height / factor)));
    return resizeUp(resizeArea(image, w, h), image.width, image.height);
}

} // namespace

double windowIoU(const Window& a, const Window& b) {
    const double ix = std::min(a.x + a.size / 2, b.x + b.size / 2) - std::max(a.x - a.size / 2, b.x - b.size / 2);
    const double iy = std::min(a.y + a.size / 2, b.y + b.size / 2) - std::max(a.y - a.size / 2, b.y - b.size / 2);
    if (ix <= 0 || iy <= 0) return 0.0;
    const double inter = ix * iy;
    return inter / (double(a.size) * a.size + double(b.size) * b.size - inter);
}

namespace {

double overlapOfSmaller(const Window& a, const Window& b) {
    const double ix = std::min(a.x + a.size / 2, b.x + b.size / 2) - std::max(a.x - a.size / 2, b.x - b.size / 2);
    const double iy = std::min(a.y + a.size / 2, b.y + b.size / 2) - std::max(a.y - a.size / 2, b.y - b.size / 2);
    if (ix <= 0 || iy <= 0) return 0.0;
    const double smaller = std::min(double(a.size) * a.size, double(b.size) * b.size);
    return ix * iy / smaller;
}

} // namespace

std::vector<Frame> faceFrames(const RgbImage& photo, const std::vector<FaceBox>& faces, int64_t key,
                              const FaceAugment& augment, uint64_t seed) {
    std::vector<Frame> frames;
    for (size_t f = 0; f < faces.size(); ++f) {
        const FaceBox& face = faces[f];
        if (face.size < augment.minSize) continue;
        for (int a = 0; a < augment.perFace; ++a) {
            std::mt19937_64 rng = generatorFor(seed, key, int64_t(f) * 97 + a);
            const double maxSide = std::min(face.size, augment.maxSize);
            const double side = std::exp(uniform(rng, std::log(augment.minSize), std::log(maxSide)));
            const double k = side / face.size;
            // Context around the face, limited so the frame fits 640 x 480.
            double left = uniform(rng, augment.marginMin, augment.marginMax) * face.size;
            double right = uniform(rng, augment.marginMin, augment.marginMax) * face.size;
            double top = uniform(rng, augment.marginMin, augment.marginMax) * face.size;
            double bottom = uniform(rng, augment.marginMin, augment.marginMax) * face.size;
            const double maxWidth = 636.0 / k;
            const double maxHeight = 476.0 / k;
            if (left + right > maxWidth) left = right = maxWidth / 2;
            if (top + bottom > maxHeight) top = bottom = maxHeight / 2;
            const int x0 = std::max(0, int(std::floor(face.x - left)));
            const int y0 = std::max(0, int(std::floor(face.y - top)));
            const int x1 = std::min(photo.width, int(std::ceil(face.x + right)));
            const int y1 = std::min(photo.height, int(std::ceil(face.y + bottom)));
            const int cw = x1 - x0;
            const int ch = y1 - y0;
            const int nw = int(std::lround(cw * k));
            const int nh = int(std::lround(ch * k));
            if (nw < 19 || nh < 19) continue;
            RgbImage cut = crop(photo, x0, y0, cw, ch);
            const bool turn = uniform(rng, 0, 1) < augment.rotationChance;
            const double angle = turn ? uniform(rng, -augment.maxRotation, augment.maxRotation) : 0.0;
            if (turn) cut = rotate(cut, angle, face.x - x0, face.y - y0);
            RgbImage scaled = soften(resizeArea(cut, nw, nh), augment.blurChance, rng);
            const bool flip = uniform(rng, 0, 1) < 0.5;
            if (flip) scaled = mirror(scaled);
            const double kx = double(nw) / cw;
            const double ky = double(nh) / ch;
            Frame frame;
            for (size_t g = 0; g < faces.size(); ++g) {
                double gx = faces[g].x - x0;
                double gy = faces[g].y - y0;
                if (g != f && turn) {
                    // Other faces turn with the picture about this face's centre.
                    const double dx = gx - (face.x - x0);
                    const double dy = gy - (face.y - y0);
                    gx = (face.x - x0) + std::cos(angle) * dx - std::sin(angle) * dy;
                    gy = (face.y - y0) + std::sin(angle) * dx + std::cos(angle) * dy;
                }
                double sx = gx * kx;
                const double sy = gy * ky;
                if (flip) sx = nw - sx;
                frame.faces.push_back(toDetector(sx, sy, faces[g].size * kx, nw));
                frame.faceKeys.push_back(g == f ? key * 4096 + int64_t(f) * 16 + a : -1);
            }
            frame.grey = detectorGrey(scaled);
            frames.push_back(std::move(frame));
        }
    }
    return frames;
}

std::vector<Frame> sceneFrames(const RgbImage& photo, int64_t key, const SceneAugment& augment, uint64_t seed) {
    std::vector<Frame> frames;
    const double fit = fitFactor(photo.width, photo.height, 640, 480);
    for (int v = 0; v < augment.variants; ++v) {
        std::mt19937_64 rng = generatorFor(seed, key, v);
        // The first variant is the whole photo at the 640 x 480 fit.
        const double k = v == 0 ? fit : fit * std::exp(uniform(rng, std::log(augment.minScale), 0.0));
        const int dx = v == 0 ? 0 : int(uniform(rng, 0, 8));
        const int dy = v == 0 ? 0 : int(uniform(rng, 0, 8));
        const int cw = photo.width - dx;
        const int ch = photo.height - dy;
        const int nw = std::min(640, int(std::lround(cw * k)));
        const int nh = std::min(480, int(std::lround(ch * k)));
        if (nw < 19 || nh < 19) continue;
        RgbImage scaled = soften(resizeArea(crop(photo, dx, dy, cw, ch), nw, nh), v == 0 ? 0.0 : augment.blurChance, rng);
        if (v % 2 == 1) scaled = mirror(scaled);
        frames.push_back({detectorGrey(scaled), {}, {}});
    }
    return frames;
}

namespace {

struct WorkerState {
    DetectorState state{};
    ~WorkerState() {
        if (isLoaded(state)) releaseModel(state);
    }
};

struct JobResult {
    std::vector<Sample> positives;
    std::vector<Sample> negatives;
    std::vector<Sample> nearFace;
    int64_t facesSeen = 0;
    int64_t facesReaching = 0;
    int64_t sceneFrames = 0;
    int64_t sceneCandidates = 0;
    std::vector<int32_t> sceneCounts;
    std::string error;
};

template <typename T>
void keepRandom(std::vector<T>& items, size_t limit, std::mt19937_64& rng) {
    if (items.size() <= limit) return;
    std::shuffle(items.begin(), items.end(), rng);
    items.resize(limit);
}

void collectFaceFrame(DetectorState& state, const Frame& frame, int64_t frameId, const CollectOptions& options,
                      JobResult& result, std::mt19937_64& rng) {
    runCascadeTo(state, frame.grey, options.point);
    std::vector<std::vector<Sample>> perFace(frame.faces.size());
    std::vector<Sample> near;
    for (int32_t i = 0; i < state.candidateCount; ++i) {
        const Candidate& c = state.candidates[i];
        if (!(c.score > 0.0f)) continue;
        const Window w = candidateWindow(c, options.point);
        double best = 0.0;
        size_t bestFace = 0;
        double overlap = 0.0;
        for (size_t f = 0; f < frame.faces.size(); ++f) {
            const double iou = windowIoU(w, frame.faces[f]);
            if (iou > best) {
                best = iou;
                bestFace = f;
            }
            Window around = frame.faces[f];
            around.size *= float(options.rule.nearScale);
            overlap = std::max(overlap, overlapOfSmaller(w, around));
        }
        if (best >= options.rule.positiveIoU) {
            if (frame.faceKeys[bestFace] >= 0) perFace[bestFace].push_back({c, frame.faceKeys[bestFace], float(best), frameId});
        } else if (best < options.rule.negativeIoU && overlap >= options.rule.overlapShare) {
            near.push_back({c, -1, float(best), frameId});
        }
    }
    for (size_t f = 0; f < frame.faces.size(); ++f) {
        if (frame.faceKeys[f] < 0) continue;
        ++result.facesSeen;
        if (perFace[f].empty()) continue;
        ++result.facesReaching;
        keepRandom(perFace[f], size_t(options.maxPositivesPerFace), rng);
        result.positives.insert(result.positives.end(), perFace[f].begin(), perFace[f].end());
    }
    keepRandom(near, size_t(options.maxNearPerFrame), rng);
    result.nearFace.insert(result.nearFace.end(), near.begin(), near.end());
}

void collectSceneFrame(DetectorState& state, const Frame& frame, int64_t frameId, const CollectOptions& options,
                       JobResult& result, std::mt19937_64& rng) {
    runCascadeTo(state, frame.grey, options.point);
    std::vector<Sample> live;
    for (int32_t i = 0; i < state.candidateCount; ++i) {
        const Candidate& c = state.candidates[i];
        if (c.score > 0.0f) live.push_back({c, -1, 0.0f, frameId});
    }
    ++result.sceneFrames;
    result.sceneCandidates += int64_t(live.size());
    result.sceneCounts.push_back(int32_t(live.size()));
    keepRandom(live, size_t(options.maxScenePerFrame), rng);
    result.negatives.insert(result.negatives.end(), live.begin(), live.end());
}

} // namespace

bool collectSamples(const Model& model, const std::vector<FacePhotoSet>& faceSets,
                    const std::vector<std::string>& scenes, const SceneAugment& sceneAugment,
                    const CollectOptions& options, SampleSet& out, std::string& error) {
    struct Job {
        const AnnotatedPhoto* photo; // null for a scene
        const FaceAugment* augment;
        const std::string* scene;
        int64_t key;
    };
    std::vector<Job> jobs;
    int64_t key = 0;
    for (const FacePhotoSet& set : faceSets) {
        for (const AnnotatedPhoto& photo : set.photos) jobs.push_back({&photo, &set.augment, nullptr, key++});
    }
    for (const std::string& scene : scenes) jobs.push_back({nullptr, nullptr, &scene, key++});

    std::vector<std::unique_ptr<WorkerState>> workers;
    for (int w = 0; w < options.workers; ++w) {
        workers.push_back(std::make_unique<WorkerState>());
        const std::string scratch = "/tmp/facescan-train-" + std::to_string(::getpid()) + "-" + std::to_string(w) + ".dat";
        if (!loadIntoState(model, workers.back()->state, scratch, 640, 480, error)) return false;
    }
    std::vector<JobResult> results(jobs.size());
    parallelFor(int(jobs.size()), options.workers, "running the cascade", [&](int worker, int index) {
        const Job& job = jobs[size_t(index)];
        JobResult& result = results[size_t(index)];
        RgbImage photo;
        const std::string& path = job.photo ? job.photo->path : *job.scene;
        if (!loadRgb(path, photo, result.error)) {
            result.error = path + ": " + result.error;
            return;
        }
        std::mt19937_64 rng = generatorFor(options.seed, job.key, 999);
        DetectorState& state = workers[size_t(worker)]->state;
        if (job.photo) {
            int64_t n = 0;
            for (const Frame& frame : faceFrames(photo, job.photo->faces, job.key, *job.augment, options.seed))
                collectFaceFrame(state, frame, job.key * 1024 + n++, options, result, rng);
        } else {
            int64_t n = 0;
            for (const Frame& frame : sceneFrames(photo, job.key, sceneAugment, options.seed))
                collectSceneFrame(state, frame, job.key * 1024 + n++, options, result, rng);
        }
    });
    out = SampleSet{};
    for (JobResult& result : results) {
        if (!result.error.empty()) {
            error = result.error;
            return false;
        }
        out.positives.insert(out.positives.end(), result.positives.begin(), result.positives.end());
        out.negatives.insert(out.negatives.end(), result.negatives.begin(), result.negatives.end());
        out.nearFace.insert(out.nearFace.end(), result.nearFace.begin(), result.nearFace.end());
        out.facesSeen += result.facesSeen;
        out.facesReaching += result.facesReaching;
        out.sceneFrames += result.sceneFrames;
        out.sceneCandidates += result.sceneCandidates;
        out.sceneCounts.insert(out.sceneCounts.end(), result.sceneCounts.begin(), result.sceneCounts.end());
    }
    return true;
}

} // namespace facescan::tools
