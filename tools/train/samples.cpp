/*
 * Turns annotated face photos and face-free scenes into small grey frames, runs the cascade on
 * them up to a chosen point, and sorts the surviving windows into faces, near-face non-faces and
 * scene non-faces. Each photo is one job: its frames are made first, then a worker's detector
 * state is refilled for each frame and its live candidates are compared with the labelled boxes.
 * After grouping, extra windows can be re-sampled around the faces, which needs the image pyramid
 * the cascade run has just left in that state. Random choices hang on the seed and the photo's
 * key, not on the worker, and results are merged in job order once the workers are done.
 */
#include "tools/train/samples.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include <unistd.h>

#include "detector/final_stage.h"
#include "detector/network_stage.h"
#include "detector/patch_normalisation.h"
#include "detector/reextraction.h"
#include "model/model_loader.h"
#include "tools/common/parallel.h"

namespace facescan::tools {

namespace {

// The splitmix64 step: an offset, then xor-shifts and odd multiplications. It is one-to-one on 64
// bits, and inputs that differ by 1 come out unrelated, which the consecutive keys and indices
// below rely on.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Each key and index pair gets its own generator, so a frame's draws depend neither on how many
// draws other frames made nor on the thread that runs it. Changing the formula changes all
// training frames for a given seed.
std::mt19937_64 generatorFor(uint64_t seed, int64_t key, int64_t index) {
    return std::mt19937_64(mix(seed ^ mix(uint64_t(key) * 1315423911ull + uint64_t(index))));
}

double uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// A face box moved into a resized, possibly mirrored frame, then into the
// detector's mirrored index coordinates.
Window toDetector(double cx, double cy, double size, int frameWidth) {
    // Boxes use pixel-edge coordinates, where pixel i has its centre at i + 0.5; the detector uses
    // pixel indices. In a frame 100 wide, cx = 30.5 is pixel 30, whose mirrored index is 99 - 30 =
    // 69, and 100 - 30.5 - 0.5 gives the same.
    return {float(frameWidth - cx - 0.5), float(cy - 0.5), float(size)};
}

// Real photos are often softer than a sharp photo shrunk: some frames are
// shrunk further and enlarged back.
RgbImage soften(RgbImage image, double chance, std::mt19937_64& rng) {
    // A chance of 0 never softens, as the draw is at least 0, but the draw is still used up. The
    // image comes back at its old size, so face boxes computed for it stay valid.
    if (!(uniform(rng, 0, 1) < chance)) return image;
    const double factor = uniform(rng, 1.2, 2.2);
    const int w = std::max(1, int(std::lround(image.width / factor)));
    const int h = std::max(1, int(std::lround(image.height / factor)));
    return resizeUp(resizeArea(image, w, h), image.width, image.height);
}

// Brightness multiplied by a plane: 1 - a/2 at the left edge to 1 + a/2 at
// the right, and likewise b from top to bottom.
RgbImage withRamp(RgbImage image, double a, double b) {
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // With a = 0.6 and b = 0 the left edge is multiplied by 0.7 and the right by 1.3. The
            // max keeps an image one pixel wide or high from dividing by zero.
            const double factor = 1.0 + a * (double(x) / std::max(1, image.width - 1) - 0.5) +
                                  b * (double(y) / std::max(1, image.height - 1) - 0.5);
            uint8_t* p = image.pixels.data() + (size_t(y) * image.width + x) * 3;
            // Adding 0.5 rounds to nearest, and the clamp must come before the cast: 200 at factor
            // 1.3 would be 260, which does not fit a byte, and becomes 255.
            for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::clamp(double(p[c]) * factor + 0.5, 0.0, 255.0));
        }
    }
    return image;
}

} // namespace

// Windows are given by centre and side, hence the half sides. Two windows of side 20 set 10 apart
// in x share 10 x 20 = 200 of a union of 400 + 400 - 200 = 600, so the result is 1/3.
double windowIoU(const Window& a, const Window& b) {
    const double ix = std::min(a.x + a.size / 2, b.x + b.size / 2) - std::max(a.x - a.size / 2, b.x - b.size / 2);
    const double iy = std::min(a.y + a.size / 2, b.y + b.size / 2) - std::max(a.y - a.size / 2, b.y - b.size / 2);
    // Must come before the product: windows apart in both directions have two negative extents,
    // which would multiply to a positive area.
    if (ix <= 0 || iy <= 0) return 0.0;
    const double inter = ix * iy;
    return inter / (double(a.size) * a.size + double(b.size) * b.size - inter);
}

namespace {

// Tells parts of a face from background, which IoU cannot: a window of side 10 inside a face of
// side 40 has an IoU of only 100 / 1600 = 0.06, but an overlap of 1 here.
double overlapOfSmaller(const Window& a, const Window& b) {
    const double ix = std::min(a.x + a.size / 2, b.x + b.size / 2) - std::max(a.x - a.size / 2, b.x - b.size / 2);
    const double iy = std::min(a.y + a.size / 2, b.y + b.size / 2) - std::max(a.y - a.size / 2, b.y - b.size / 2);
    if (ix <= 0 || iy <= 0) return 0.0;
    const double smaller = std::min(double(a.size) * a.size, double(b.size) * b.size);
    return ix * iy / smaller;
}

} // namespace

// Makes up to perFace frames around each large enough face. The picture is cropped, turned,
// resized and mirrored in that order, and the boxes are then taken through the same steps in the
// same order; a new geometric step has to be added to both.
std::vector<Frame> faceFrames(const RgbImage& photo, const std::vector<FaceBox>& faces, int64_t key,
                              const FaceAugment& augment, uint64_t seed) {
    std::vector<Frame> frames;
    for (size_t f = 0; f < faces.size(); ++f) {
        const FaceBox& face = faces[f];
        // A face too small to be a frame's subject is still listed in the frames of its
        // neighbours. The test also keeps the lower bound of the side drawn below from exceeding
        // the face's own side.
        if (face.size < augment.minSize) continue;
        for (int a = 0; a < augment.perFace; ++a) {
            std::mt19937_64 rng = generatorFor(seed, key, int64_t(f) * 97 + a);
            // Capping at the face's own side keeps k at 1 or less, so the photo is only ever
            // shrunk.
            const double maxSide = std::min(face.size, augment.maxSize);
            // Drawing the logarithm evenly makes each doubling equally likely: sides from 17 to 34
            // come up as often as those from 68 to 136, where an even draw of the side itself
            // would favour large faces.
            const double side = std::exp(uniform(rng, std::log(augment.minSize), std::log(maxSide)));
            const double k = side / face.size;
            // Context around the face, limited so the frame fits 640 x 480.
            double left = uniform(rng, augment.marginMin, augment.marginMax) * face.size;
            double right = uniform(rng, augment.marginMin, augment.marginMax) * face.size;
            double top = uniform(rng, augment.marginMin, augment.marginMax) * face.size;
            double bottom = uniform(rng, augment.marginMin, augment.marginMax) * face.size;
            // Limits in photo pixels. The 4 pixels left below 640 and 480 absorb the outward
            // rounding of the crop. A 400-pixel face shrunk to 200 has k = 0.5 and maxWidth =
            // 1272, so margins of 880 on both sides are cut to 636 each.
            const double maxWidth = 636.0 / k;
            const double maxHeight = 476.0 / k;
            if (left + right > maxWidth) left = right = maxWidth / 2;
            if (top + bottom > maxHeight) top = bottom = maxHeight / 2;
            // Clipping to the photo means a face near its border sits off centre in the frame,
            // with less context on that side.
            const int x0 = std::max(0, int(std::floor(face.x - left)));
            const int y0 = std::max(0, int(std::floor(face.y - top)));
            const int x1 = std::min(photo.width, int(std::ceil(face.x + right)));
            const int y1 = std::min(photo.height, int(std::ceil(face.y + bottom)));
            const int cw = x1 - x0;
            const int ch = y1 - y0;
            // Only the width gets this factor; the height keeps k, so the side drawn above remains
            // the height of the face box.
            const double squeeze = uniform(rng, 0, 1) < augment.squeezeChance ? uniform(rng, augment.minSqueeze, 1.0) : 1.0;
            const int nw = int(std::lround(cw * k * squeeze));
            const int nh = int(std::lround(ch * k));
            // Also catches a crop left empty by clipping, before it is cut out and before cw and
            // ch become divisors.
            if (nw < 19 || nh < 19) continue;
            RgbImage cut = crop(photo, x0, y0, cw, ch);
            const bool turn = uniform(rng, 0, 1) < augment.rotationChance;
            const double angle = turn ? uniform(rng, -augment.maxRotation, augment.maxRotation) : 0.0;
            // Turning about the face's own centre leaves that centre where it was, so only the
            // other faces' centres need turning below.
            if (turn) cut = rotate(cut, angle, face.x - x0, face.y - y0);
            RgbImage scaled = soften(resizeArea(cut, nw, nh), augment.blurChance, rng);
            if (uniform(rng, 0, 1) < augment.rampChance)
                scaled = withRamp(scaled, uniform(rng, -augment.maxRamp, augment.maxRamp), uniform(rng, -augment.maxRamp, augment.maxRamp));
            const bool flip = uniform(rng, 0, 1) < 0.5;
            if (flip) scaled = mirror(scaled);
            // Taken from the rounded sizes rather than from k, so that boxes match the pixels: a
            // crop 333 wide at k = 0.5 without squeeze becomes 167 wide, and kx is 0.5015.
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
                // This follows the random mirroring of the picture. The detector's own mirroring
                // is separate and is applied by toDetector, so a flipped frame's boxes are
                // mirrored twice.
                if (flip) sx = nw - sx;
                frame.faces.push_back(toDetector(sx, sy, faces[g].size * ky, nw));
                // Only the face the frame was made for gets an identity. The others carry -1:
                // windows on them must not become non-faces, but they give no positives either.
                // Photo 3, face 2, augmentation 1 gives 12288 + 32 + 1 = 12321; identities stay
                // distinct while a is below 16 and f below 256.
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
        // Cutting 0 to 7 pixels off the left and top shifts the photo against the grid it is
        // shrunk to, so that variants of similar scale still differ in their pixels.
        const int dx = v == 0 ? 0 : int(uniform(rng, 0, 8));
        const int dy = v == 0 ? 0 : int(uniform(rng, 0, 8));
        const int cw = photo.width - dx;
        const int ch = photo.height - dy;
        const int nw = std::min(640, int(std::lround(cw * k)));
        const int nh = std::min(480, int(std::lround(ch * k)));
        if (nw < 19 || nh < 19) continue;
        RgbImage scaled = soften(resizeArea(crop(photo, dx, dy, cw, ch), nw, nh), v == 0 ? 0.0 : augment.blurChance, rng);
        if (v % 2 == 1) scaled = mirror(scaled);
        // The empty face lists go with scenes having no labelled faces; collectSceneFrame does not
        // look at them.
        frames.push_back({detectorGrey(scaled), {}, {}});
    }
    return frames;
}

namespace {

// Owns one worker's loaded model and releases it on destruction, so an early return from
// collectSamples also frees the workers loaded so far. Copying it would release the same model
// twice.
struct WorkerState {
    DetectorState state{};
    ~WorkerState() {
        if (isLoaded(state)) releaseModel(state);
    }
};

// What one photo yields. Each job writes only its own result, so the workers need no lock.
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

// Cuts the list to a random subset of the given size; shuffling first keeps the choice from
// favouring windows the cascade lists early. A list within the limit keeps its order and uses no
// random numbers.
template <typename T>
void keepRandom(std::vector<T>& items, size_t limit, std::mt19937_64& rng) {
    if (items.size() <= limit) return;
    std::shuffle(items.begin(), items.end(), rng);
    items.resize(limit);
}

// A flat re-extracted patch has an infinite inverse deviation: every stage
// scores it 0, so it is no sample, and its input would be all NaN.
bool usable(const Candidate& c) {
    return std::isfinite(c.invDev);
}

// The stages between grouping and the point, run on one re-sampled window
// as the cascade runs them on its own groups; false when one rejects it.
bool reachPoint(Candidate& c, const DetectorState& state, CascadePoint point) {
    const int target = static_cast<int>(point);
    // For point 4 this runs stages 3 and 4; for point 3 only stage 3. Stage numbers start at 1,
    // the array at 0.
    for (int k = 3; k <= 5 && k <= target; ++k) {
        evaluateStage(&c, 1, state.stages[k - 1]);
        // Written as a negation so that a NaN score counts as rejected too.
        if (!(c.score > 0.0f)) return false;
    }
    // Comes after the loop because the stages above work on the patch before normalisation.
    if (target >= 5) normalisePatches(&c, 1);
    return true;
}

// The window re-extracted from the state's pyramid at a frame window, with
// the statistics re-extraction gives it.
Candidate resampled(const DetectorState& state, const GreyImage& grey, const Window& w) {
    Detection group{w.x, w.y, w.size, 1.0f, 1.0f, 1};
    Candidate c{};
    int32_t count = 0;
    reextractPatches(&group, 1, &c, count, state.halfImages, grey.width, grey.height);
    return c;
}

bool insideFrame(const Window& w, const GreyImage& grey) {
    return w.size >= 19.0f && w.size <= 450.0f && w.x - w.size / 2 >= 0 && w.y - w.size / 2 >= 0 &&
           w.x + w.size / 2 <= grey.width && w.y + w.size / 2 <= grey.height;
}

// Keeps a non-face only when the filter stage (if any) passes it.
bool passesFilter(const Candidate& c, const DetectorState& state, const CollectOptions& options) {
    if (options.filterStage <= 0) return true;
    // A copy, because evaluation overwrites the score and the stored sample should keep the one
    // the cascade gave it. The score of 1 marks it live, so the answer is the filter stage's
    // alone.
    Candidate copy = c;
    copy.score = 1.0f;
    const NetStage& stage = state.stages[options.filterStage - 1];
    if (options.point == CascadePoint::finalInput) evaluateFinalStage(&copy, 1, stage);
    else evaluateStage(&copy, 1, stage);
    return copy.score > 0.0f;
}

// Offsets and scale are relative to the face: a window of side 44 centred 4 pixels to the right of
// a face of side 40 gets dx = 0.1 and logScale = ln 1.1 = 0.095.
Sample placedSample(const Candidate& c, const Window& w, const Window& face, int64_t key, double iou, int64_t frameId,
                    bool jittered) {
    Sample s{c, key, float(iou), frameId};
    s.dx = float((w.x - face.x) / face.size);
    s.dy = float((w.y - face.y) / face.size);
    s.logScale = float(std::log(double(w.size) / face.size));
    s.jittered = jittered;
    return s;
}

double bestIoU(const Window& w, const std::vector<Window>& faces) {
    double best = 0.0;
    for (const Window& f : faces) best = std::max(best, windowIoU(w, f));
    return best;
}

// Re-sampled windows around each labelled face of the frame (after grouping).
void jitterFaceFrame(const DetectorState& state, const Frame& frame, int64_t frameId, const CollectOptions& options,
                     std::vector<std::vector<Sample>>& perFace, std::vector<Sample>& near, std::mt19937_64& rng) {
    const Jitter& jitter = options.jitter;
    std::normal_distribution<double> offset(0.0, jitter.offsetSpread), scale(0.0, jitter.scaleSpread);
    for (size_t f = 0; f < frame.faces.size(); ++f) {
        if (frame.faceKeys[f] < 0) continue;
        const Window& face = frame.faces[f];
        // The cap on tries ends the loop for a face so near the frame's edge that few windows fit.
        // With 10 positives wanted, at most 80 are drawn.
        for (int n = 0, tries = 0; n < jitter.positives && tries < 8 * jitter.positives; ++tries) {
            const Window w{float(face.x + offset(rng) * face.size), float(face.y + offset(rng) * face.size),
                           float(face.size * std::exp(scale(rng)))};
            const double iou = windowIoU(w, face);
            if (iou < options.rule.positiveIoU || !insideFrame(w, frame.grey)) continue;
            // Counts windows that were well placed, before the stages judge them. A face the
            // stages reject thus yields fewer samples instead of being drawn again until enough
            // pass.
            ++n;
            Candidate c = resampled(state, frame.grey, w);
            if (usable(c) && reachPoint(c, state, options.point)) perFace[f].push_back(placedSample(c, w, face, frame.faceKeys[f], iou, frameId, true));
        }
        for (int n = 0, tries = 0; n < jitter.negatives && tries < 8 * jitter.negatives; ++tries) {
            // Every other one is a part of the face or the face at the wrong
            // scale; the rest come from the person around it (hair, neck,
            // shoulders, the torso below, a hand beside), which people's
            // photos have and face-free scenes never show.
            const bool onFace = n % 2 == 0;
            const Window w = onFace ? Window{float(face.x + uniform(rng, -1.0, 1.0) * face.size),
                                             float(face.y + uniform(rng, -1.0, 1.0) * face.size),
                                             float(face.size * std::exp(uniform(rng, std::log(0.5), std::log(2.0))))}
                                    : Window{float(face.x + uniform(rng, -2.0, 2.0) * face.size),
                                             float(face.y + uniform(rng, -1.0, 3.0) * face.size),
                                             float(face.size * std::exp(uniform(rng, std::log(0.5), std::log(3.0))))};
            // The face box enlarged about its centre, for the overlap test only; the IoU limit
            // uses the boxes as labelled.
            Window around = face;
            around.size *= float(options.rule.nearScale);
            // The IoU is checked against all listed faces, those with key -1 included, so a window
            // on a neighbour's face is not taken as a non-face. Only the on-face kind must overlap
            // the face; the others may lie beside or below it.
            if (bestIoU(w, frame.faces) >= options.rule.negativeIoU || !insideFrame(w, frame.grey) ||
                (onFace && overlapOfSmaller(w, around) < options.rule.overlapShare))
                continue;
            ++n;
            Candidate c = resampled(state, frame.grey, w);
            // The filter applies to non-faces alone; positives are kept whatever the filter stage
            // says of them.
            if (usable(c) && reachPoint(c, state, options.point) && passesFilter(c, state, options))
                near.push_back({c, -1, float(bestIoU(w, frame.faces)), frameId});
        }
    }
}

// Labels what the cascade found on a face frame, then adds the re-sampled windows, and only then
// cuts both lists to their limits, so found and re-sampled windows compete for the same places.
void collectFaceFrame(DetectorState& state, const Frame& frame, int64_t frameId, const CollectOptions& options,
                      JobResult& result, std::mt19937_64& rng) {
    runCascadeTo(state, frame.grey, options.point);
    std::vector<std::vector<Sample>> perFace(frame.faces.size());
    std::vector<Sample> near;
    for (int32_t i = 0; i < state.candidateCount; ++i) {
        const Candidate& c = state.candidates[i];
        if (!(c.score > 0.0f) || !usable(c)) continue;
        const Window w = candidateWindow(c, options.point);
        double best = 0.0;
        size_t bestFace = 0;
        double overlap = 0.0;
        for (size_t f = 0; f < frame.faces.size(); ++f) {
            const double iou = windowIoU(w, frame.faces[f]);
            // Each window goes to the one face it matches best; on a tie the face listed first
            // keeps it.
            if (iou > best) {
                best = iou;
                bestFace = f;
            }
            Window around = frame.faces[f];
            around.size *= float(options.rule.nearScale);
            overlap = std::max(overlap, overlapOfSmaller(w, around));
        }
        // With the default rule an IoU of 0.6 is a positive and 0.1 with enough overlap a
        // near-face negative, while 0.35 is neither and is dropped, as is a window far from all
        // labelled faces.
        if (best >= options.rule.positiveIoU) {
            // A window that matches a face with key -1 is dropped here and does not fall through
            // to the negatives.
            if (frame.faceKeys[bestFace] >= 0)
                perFace[bestFace].push_back(placedSample(c, w, frame.faces[bestFace], frame.faceKeys[bestFace], best, frameId, false));
        } else if (best < options.rule.negativeIoU && overlap >= options.rule.overlapShare && passesFilter(c, state, options)) {
            near.push_back({c, -1, float(best), frameId});
        }
    }
    // A face reaches the point when the cascade itself gives it a window;
    // re-sampled windows add to its positives but do not make it reach.
    std::vector<bool> reached(frame.faces.size());
    // Has to be taken before jitterFaceFrame adds to the same lists.
    for (size_t f = 0; f < frame.faces.size(); ++f) reached[f] = !perFace[f].empty();
    if (options.point >= CascadePoint::afterGrouping && (options.jitter.positives > 0 || options.jitter.negatives > 0))
        jitterFaceFrame(state, frame, frameId, options, perFace, near, rng);
    for (size_t f = 0; f < frame.faces.size(); ++f) {
        if (frame.faceKeys[f] < 0) continue;
        ++result.facesSeen;
        if (reached[f]) ++result.facesReaching;
        if (perFace[f].empty()) continue;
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
        if (c.score > 0.0f && usable(c) && passesFilter(c, state, options)) live.push_back({c, -1, 0.0f, frameId});
    }
    ++result.sceneFrames;
    // Counted after the filter but before the cut below, so the figures show how many windows
    // really get through, not how many are kept.
    result.sceneCandidates += int64_t(live.size());
    result.sceneCounts.push_back(int32_t(live.size()));
    keepRandom(live, size_t(options.maxScenePerFrame), rng);
    result.negatives.insert(result.negatives.end(), live.begin(), live.end());
}

} // namespace

// Loads one detector state per worker, runs the photos in parallel and merges their results. Use
// out only when this returns true: a failed load leaves it as it was, and an unreadable photo
// leaves it holding the jobs merged before that one.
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
        for (const AnnotatedPhoto& photo : set.photos) {
            if (!options.skipFaces) jobs.push_back({&photo, &set.augment, nullptr, key});
            // Counts on even when faces are skipped, so a scene keeps its key, and with it the
            // same random frames, in runs with and without faces.
            ++key;
        }
    }
    for (const std::string& scene : scenes) jobs.push_back({nullptr, nullptr, &scene, key++});

    // Held by pointer so that a state is neither copied nor moved when the vector grows.
    std::vector<std::unique_ptr<WorkerState>> workers;
    for (int w = 0; w < options.workers; ++w) {
        workers.push_back(std::make_unique<WorkerState>());
        // The process id and worker number give each state a scratch file of its own, also when
        // two training runs share the machine.
        const std::string scratch = "/tmp/facescan-train-" + std::to_string(::getpid()) + "-" + std::to_string(w) + ".dat";
        if (!loadIntoState(model, workers.back()->state, scratch, 640, 480, error)) return false;
    }
    // Sized before the workers start and not resized after, so the references they hold to their
    // slots stay valid.
    std::vector<JobResult> results(jobs.size());
    parallelFor(int(jobs.size()), options.workers, "running the cascade", [&](int worker, int index) {
        const Job& job = jobs[size_t(index)];
        JobResult& result = results[size_t(index)];
        RgbImage photo;
        const std::string& path = job.photo ? job.photo->path : *job.scene;
        // A photo that cannot be read ends only its own job; the others still run, and the merge
        // then reports the first failure in job order.
        if (!loadRgb(path, photo, result.error)) {
            result.error = path + ": " + result.error;
            return;
        }
        // Index 999 sets this generator, used for jitter and subsampling, apart from those that
        // shape the frames. It is shared by the photo's frames in turn, so their order matters to
        // the result.
        std::mt19937_64 rng = generatorFor(options.seed, job.key, 999);
        DetectorState& state = workers[size_t(worker)]->state;
        if (job.photo) {
            int64_t n = 0;
            // Frame ids stay distinct for up to 1024 frames per photo. n counts the frames
            // actually made, so skipped ones leave no gap.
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
        // Frees each job's samples as soon as they are copied, so that two full sets are not held
        // in memory at the end.
        result = JobResult{};
    }
    return true;
}

} // namespace facescan::tools
