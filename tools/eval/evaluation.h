// Matching detections to annotated faces and the detection-rate curve.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/image_io.h"
#include "tools/common/datasets.h"

namespace facescan::tools {

// A detection in photo pixels: square centre, side and score.
struct PhotoDetection {
    double x;
    double y;
    double size;
    float score;
};

double boxIoU(const GroundTruthBox& a, const GroundTruthBox& b);

// The detection's square, its side multiplied by factor about its centre.
GroundTruthBox detectionBox(const PhotoDetection& d, double factor);

struct MatchCount {
    int truePositives = 0;
    int falsePositives = 0;
};

// Greedy matching, best score first: each detection takes the unmatched
// face it overlaps most if the IoU is at least minIoU; a detection that
// matches nothing, or only faces already taken, is a false positive.
// matchFlags tells for each detection, in the order given, whether it
// matched.
std::vector<bool> matchFlags(const std::vector<PhotoDetection>& detections, const std::vector<GroundTruthBox>& faces,
                             double factor, double minIoU);
MatchCount matchDetections(const std::vector<PhotoDetection>& detections, const std::vector<GroundTruthBox>& faces,
                           double factor, double minIoU);

// One point of the curve: totals over the set at one bias offset, counting
// the detections whose score is at least threshold.
struct CurvePoint {
    double offset;
    int truePositives;
    int falsePositives;
    double threshold = -1e30;
};

// A detection of the whole set with its score and whether it matched.
struct RankedDetection {
    float score;
    bool matched;
};

// The points of one bias offset: every score threshold over the set's
// detections, best first (one point per distinct score, and the empty set).
std::vector<CurvePoint> rankedPoints(std::vector<RankedDetection> detections, double offset);

// The best points of a cloud: for each false-positive count the most true
// positives, kept only where they beat every point with fewer false
// positives; in increasing order of false positives.
std::vector<CurvePoint> upperEnvelope(std::vector<CurvePoint> points);

// Highest share of faces found with at most maxFalse false positives.
double detectionRateAt(const std::vector<CurvePoint>& curve, int faces, int maxFalse);

// Average precision of the curve traced by the offsets (all-point
// interpolation of precision over recall).
double averagePrecision(const std::vector<CurvePoint>& curve, int faces);

// The curve as CSV: offset, false positives, true positives, detection rate.
std::string curveCsv(const std::vector<CurvePoint>& curve, int faces);

// The detection rate against false positives (0 to maxFalse), on labelled
// axes with their values: a 640 x 480 picture.
io::RgbImage curveImage(const std::vector<CurvePoint>& curve, int faces, int maxFalse);

// The picture as a PNG at path, written as io::writeOutputFile does.
bool writeCurvePng(const std::string& path, const std::vector<CurvePoint>& curve, int faces, int maxFalse,
                   std::string& error);

} // namespace facescan::tools
