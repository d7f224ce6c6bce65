#include "tools/common/datasets.h"

#include "model/model_check.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace facescan::tools {

namespace fs = std::filesystem;

namespace {

// Hands the fields of every non-blank line of file to parse, which returns
// false with a reason; the reason comes back prefixed with file and line.
template <typename Parse>
bool readRecords(const std::string& file, std::string& error, Parse parse) {
    // A directory, /dev/null or /dev/zero would read as an empty list or
    // never end, and a FIFO would block; none is an annotation file.
    const std::string problem = regularFileProblem(file);
    if (!problem.empty()) {
        error = "cannot read " + file + ": " + problem;
        return false;
    }
    std::ifstream in(file);
    if (!in) {
        error = "cannot read " + file;
        return false;
    }
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string reason;
        if (!parse(fields, reason)) {
            error = file + ":" + std::to_string(lineNumber) + ": " + reason;
            return false;
        }
    }
    if (in.bad()) {
        error = "cannot read " + file + ": a read failed after line " + std::to_string(lineNumber);
        return false;
    }
    return true;
}

// Far beyond the sides of the largest picture the image reader decodes.
constexpr double kMaxEyeCoordinate = 1e7;

// A name from an annotation file may only reach into the photo folder: not
// absolute and without "..", which also refuses the odd name with two dots
// inside one part.
bool staysInside(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    return name.find("..") == std::string::npos;
}

// The photo of that name, added at the end on its first mention, so photos
// keep the order in which the file first names them.
template <typename Photo, typename Make>
Photo& photoNamed(const std::string& name, std::map<std::string, size_t>& index, std::vector<Photo>& photos,
                  Make make) {
    auto [it, added] = index.try_emplace(name, photos.size());
    if (added) photos.push_back(make());
    return photos[it->second];
}

} // namespace

bool readGroundTruth(const std::string& gtFile, const std::string& imageDir, std::vector<GroundTruthPhoto>& photos,
                     std::string& error) {
    std::map<std::string, size_t> index;
    return readRecords(gtFile, error, [&](std::istringstream& fields, std::string& reason) {
        std::string name;
        GroundTruthBox box{};
        if (!(fields >> name >> box.x1 >> box.y1 >> box.x2 >> box.y2) || !(box.x2 > box.x1) || !(box.y2 > box.y1)) {
            reason = "expected <image> x1 y1 x2 y2 with x1 < x2, y1 < y2";
            return false;
        }
        if (!staysInside(name)) {
            reason = "image name must stay inside the image folder";
            return false;
        }
        auto make = [&] { return GroundTruthPhoto{(fs::path(imageDir) / name).string(), name, {}}; };
        photoNamed(name, index, photos, make).boxes.push_back(box);
        return true;
    });
}

bool readEyeFile(const std::string& eyeFile, const std::string& imageDir, std::vector<AnnotatedPhoto>& photos,
                 std::string& error) {
    std::map<std::string, size_t> index;
    return readRecords(eyeFile, error, [&](std::istringstream& fields, std::string& reason) {
        std::string name;
        double lx, ly, rx, ry;
        if (!(fields >> name >> lx >> ly >> rx >> ry)) {
            reason = "expected <image> lx ly rx ry";
            return false;
        }
        // Positions become pixel indices later; a value beyond any picture
        // the reader accepts would not fit them.
        for (double v : {lx, ly, rx, ry}) {
            if (!std::isfinite(v) || std::fabs(v) > kMaxEyeCoordinate) {
                reason = "eye position out of range (at most " + std::to_string(int(kMaxEyeCoordinate)) +
                         " pixels either way)";
                return false;
            }
        }
        if (!staysInside(name)) {
            reason = "image name must stay inside the image folder";
            return false;
        }
        const double distance = std::hypot(rx - lx, ry - ly);
        if (!(distance > 0.0)) return true;
        const double side = distance / 0.53;
        const FaceBox face{(lx + rx) / 2, (ly + ry) / 2 - 0.237 * side + side / 2, side};
        auto make = [&] { return AnnotatedPhoto{(fs::path(imageDir) / name).string(), {}}; };
        photoNamed(name, index, photos, make).faces.push_back(face);
        return true;
    });
}

std::vector<std::string> imageFiles(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) continue;
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".pgm") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<AnnotatedPhoto> alignedPhotos(const std::string& dir, const FaceBox& face) {
    std::vector<AnnotatedPhoto> photos;
    for (const std::string& file : imageFiles(dir)) photos.push_back({file, {face}});
    return photos;
}

} // namespace facescan::tools
