// Training frames made from the photo sets, and the samples the cascade so
// far hands to the stage being trained.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "detector/detector_state.h"
#include "tools/common/cascade.h"
#include "tools/common/datasets.h"
#include "tools/common/model_file.h"
#include "tools/common/photo.h"

namespace facescan::tools {

// A grey detector frame and the labelled faces in it (detector coordinates:
// window centres in the mirrored grey image, tight framing).
struct Frame {
    GreyImage grey;
    std::vector<Window> faces;
    std::vector<int64_t> faceKeys; // one identity per face and augmentation
};

// How face photos are turned into frames: each face is shrunk (never
// enlarged) to a random side, possibly turned a little and mirrored, and cut
// out with a random margin.
struct FaceAugment {
    int perFace = 2;
    double minSize = 17.0;
    double maxSize = 200.0;
    double maxRotation = 0.14;   // radians
    double rotationChance = 0.5;
    double marginMin = 1.2;      // face sides of context on each side
    double marginMax = 2.2;
    double blurChance = 0.0;     // share of frames softened by shrinking and enlarging again
};

// Scene photos become frames at random scales below the 640 x 480 fit, with
// random phase offsets and mirroring.
struct SceneAugment {
    int variants = 6;
    double minScale = 0.3;
    double blurChance = 0.0;
};

std::vector<Frame> faceFrames(const RgbImage& photo, const std::vector<FaceBox>& faces, int64_t key,
                              const FaceAugment& augment, uint64_t seed);
std::vector<Frame> sceneFrames(const RgbImage& photo, int64_t key, const SceneAugment& augment, uint64_t seed);

// Intersection over union of two square windows.
double windowIoU(const Window& a, const Window& b);

// Which windows are faces, which are not, and which are left out: a
// positive matches a face with IoU >= positiveIoU; a window that overlaps a
// face (intersection at least overlapShare of the smaller of the two) but has
// IoU < negativeIoU with every face is a near-face negative; anything else on
// a face photo is ignored, since unlabelled faces may be there.
struct LabelRule {
    double positiveIoU = 0.5;
    double negativeIoU = 0.25;
    double overlapShare = 0.3;
    double nearScale = 1.0;      // the face box is enlarged by this for the overlap test
};

struct Sample {
    Candidate candidate;
    int64_t face; // face identity for positives, -1 for negatives
    float iou;    // best IoU with a labelled face (0 for scenes)
    int64_t frame; // which frame it came from
};

struct SampleSet {
    std::vector<Sample> positives;
    std::vector<Sample> negatives;     // scene windows
    std::vector<Sample> nearFace;      // windows near faces that are not the face
    int64_t facesSeen = 0;             // face frames processed
    int64_t facesReaching = 0;         // faces with at least one positive at this point
    int64_t sceneFrames = 0;
    int64_t sceneCandidates = 0;       // live scene candidates at this point, before subsampling
    std::vector<int32_t> sceneCounts;  // live candidates of each scene frame, in frame order
};

struct CollectOptions {
    CascadePoint point = CascadePoint::firstStage;
    LabelRule rule;
    int maxPositivesPerFace = 40;
    int maxNearPerFrame = 20;
    int maxScenePerFrame = 400;
    int workers = 10;
    uint64_t seed = 1;
};

struct FacePhotoSet {
    std::vector<AnnotatedPhoto> photos;
    FaceAugment augment;
};

// Runs the model over every frame of the face and scene photos up to the
// point and collects what reaches it.
bool collectSamples(const Model& model, const std::vector<FacePhotoSet>& faceSets,
                    const std::vector<std::string>& scenes, const SceneAugment& sceneAugment,
                    const CollectOptions& options, SampleSet& out, std::string& error);

} // namespace facescan::tools
