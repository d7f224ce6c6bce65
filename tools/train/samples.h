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
    double maxRotation = 0.26;   // radians
    double rotationChance = 0.6;
    double marginMin = 1.2;      // face sides of context on each side
    double marginMax = 2.2;
    double blurChance = 0.0;     // share of frames softened by shrinking and enlarging again
    // Real faces are turned, lit from one side and narrower or wider than
    // the photo sets' frontal ones: some frames are squeezed sideways
    // (the face box keeps its height) and some get a brightness ramp.
    double squeezeChance = 0.5;
    double minSqueeze = 0.8;     // width factor, 0.8 to 1
    double rampChance = 0.3;
    double maxRamp = 0.6;        // brightness change across the frame, each way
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
    // Where the window sits on its face, in face sides (positives only):
    // centre offset and log of the size ratio.
    float dx = 0.0f;
    float dy = 0.0f;
    float logScale = 0.0f;
    bool jittered = false; // re-sampled around the face rather than found by the cascade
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

// Windows re-sampled around each face after grouping, as re-extraction
// samples them, so that the later stages see faces at every offset and size
// grouping can give them, and the parts and wrong scales of faces as
// non-faces.  Offsets are drawn in face sides, sizes as log ratios.
struct Jitter {
    int positives = 0;          // windows with IoU >= the rule's positiveIoU, per face
    int negatives = 0;          // near-face windows below negativeIoU, per face
    double offsetSpread = 0.10; // standard deviation of a positive's centre offset
    double scaleSpread = 0.12;  // standard deviation of a positive's log size ratio
};

struct CollectOptions {
    CascadePoint point = CascadePoint::firstStage;
    LabelRule rule;
    Jitter jitter;              // only after grouping
    int maxPositivesPerFace = 40;
    int maxNearPerFrame = 20;
    int maxScenePerFrame = 400;
    // When positive, only the non-faces that this stage (1-based, loaded in
    // the model) passes are kept: the hard negatives of a bootstrapping round.
    int filterStage = 0;
    bool skipFaces = false;     // scenes only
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
