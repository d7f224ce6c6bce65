// Readers of the annotated photo sets the tools train and evaluate on.
#pragma once

#include <string>
#include <vector>

namespace facescan::tools {

// A square face box in photo pixels (continuous coordinates, x right, y
// down): centre and side.
struct FaceBox {
    double x;
    double y;
    double size;
};

struct AnnotatedPhoto {
    std::string path;
    std::vector<FaceBox> faces;
};

// Evaluation ground truth: lines "<image> x1 y1 x2 y2", image relative to
// imageDir, box [x1, x2) x [y1, y2).  Boxes are kept as given: gt holds their
// corners.
struct GroundTruthBox {
    double x1, y1, x2, y2;
};
struct GroundTruthPhoto {
    std::string path;
    std::string name;
    std::vector<GroundTruthBox> boxes;
};
bool readGroundTruth(const std::string& gtFile, const std::string& imageDir, std::vector<GroundTruthPhoto>& photos,
                     std::string& error);

// Photos with eye positions ("<image> lx ly rx ry"), each face framed as a
// tight window: eye distance 0.53 of the side, eye row at 0.237 of it.
bool readEyeFile(const std::string& eyeFile, const std::string& imageDir, std::vector<AnnotatedPhoto>& photos,
                 std::string& error);

// Aligned face photos of one fixed layout: every image in dir with the same
// face box.
std::vector<AnnotatedPhoto> alignedPhotos(const std::string& dir, const FaceBox& face);

// Image files (jpg, jpeg, png, pgm) in dir, sorted by name.
std::vector<std::string> imageFiles(const std::string& dir);

} // namespace facescan::tools
