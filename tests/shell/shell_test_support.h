// Fixtures shared by the shell tests: a model that lets every window
// through, a drawn face picture, short video files and temporary folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace facescan::shelltest {

// A folder under the temporary directory, removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string& stem);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A model whose first stage takes every window that is not flat and whose
// one network stage lets each through, so every group becomes a detection.
void writePassAllModel(const std::string& path);

// A picture, packed BGR, top row first.
struct Picture {
    int width;
    int height;
    std::vector<uint8_t> bgr;
};

// A grey background with a face drawn on it: skin-coloured oval, dark eyes
// and mouth; flat everywhere else, so detections lie on the face.
Picture drawFace(int width, int height);

// Writes the picture as an 8-bit RGB PNG; false when that fails.
bool writePng(const std::string& path, const Picture& picture);

// Writes frames of a moving test pattern, width x height at 30 per second,
// as a motion-JPEG AVI file.  GStreamer must be initialised.
bool writeVideoFile(const std::string& path, int width, int height, int frames);

std::string readFile(const std::string& path);

} // namespace facescan::shelltest
