// facescan: upright frontal faces in 8-bit pictures.
//
//     facescan::Detector detector;                 // the installed model
//     for (const facescan::Face& face : detector.detect(pixels, width, height, stride, facescan::PixelFormat::bgr))
//         draw(face.left, face.top, face.width, face.height);
//
// detect() searches a picture as `facescan detect` searches a still image:
// at its own size up to about two megapixels (larger pictures are shrunk
// to that first), in two interleaved pyramids whose detections are merged,
// so the faces are those `facescan detect` reports for the same pixels.
// Search::video searches as `facescan detect` searches a video's frames and
// the live programs their camera's: fitted into 640 x 480, one pyramid.
//
// Threads: one Detector is used by one thread at a time; separate Detector
// objects are independent and may run at once on different threads.
// Errors are thrown as facescan::Error, whose what() is a whole sentence
// naming the problem; nothing is printed and the process never exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(FACESCAN_BUILDING_LIBRARY)
#define FACESCAN_API __attribute__((visibility("default")))
#else
#define FACESCAN_API
#endif

namespace facescan {

// The library's version, "MAJOR.MINOR.PATCH".
FACESCAN_API const char* version();

class FACESCAN_API Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How the caller's pixels are laid out, byte by byte.
enum class PixelFormat {
    grey,  // 1 byte a pixel
    rgb,   // red, green, blue
    bgr,   // blue, green, red (OpenCV's order)
    rgbx,  // red, green, blue and one byte that is ignored (alpha or padding)
    bgrx,  // blue, green, red and one ignored byte
    xrgb,  // one ignored byte, then red, green, blue
};

// A face found, in the caller's pixels: pixel (i, j) covers [i, i + 1) x
// [j, j + 1), the origin at the top left of the first row given.
struct Face {
    double left;
    double top;
    double width;
    double height;
    double centreX;  // left + width / 2
    double centreY;  // top + height / 2
    double size;     // the side of the square window the detector used, in the caller's pixels
    float score;     // the last stage's output; above 0 for every face returned
    float confidence; // the highest score among the detections merged into this face: rank by this
};

enum class Search {
    still, // each picture at its own size, two pyramids
    video, // each picture fitted into 640 x 480, one pyramid: several times faster
};

struct DetectorOptions {
    std::string model;   // a model file; empty: the model installed with the library
    int bias = 0;        // each unit moves the last stage's threshold by 0.1; positive finds more faces
    int threads = 1;     // threads that share each picture's candidate stages, 1 to 64
    Search search = Search::still;
};

class FACESCAN_API Detector {
public:
    // Loads the model; throws Error when it is missing, unreadable or not
    // a whole model.
    Detector();
    explicit Detector(const DetectorOptions& options);
    ~Detector();
    Detector(Detector&&) noexcept;
    Detector& operator=(Detector&&) noexcept;
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    // The faces of a picture of width x height pixels whose rows start
    // stride bytes apart (at least width times the bytes of a pixel; a
    // negative stride walks up from the first row, as in a bottom-up
    // picture), the most confident first.  Throws Error for a null pointer, a size that
    // is not positive or beyond the largest picture decoded anywhere
    // (2^26 pixels), or a stride too short for the row.
    std::vector<Face> detect(const uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
                             PixelFormat format);

    int bias() const;
    void setBias(int bias);
    int threads() const;
    void setThreads(int threads);  // throws Error outside 1 to 64
    Search search() const;
    void setSearch(Search search);
    // The model file in use.
    const std::string& model() const;

    // The model installed with the library: PREFIX/share/facescan/korva.dat
    // beside PREFIX/lib, else korva.dat beside the library in its build
    // tree, else the path configured at build time.
    static std::string installedModel();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace facescan
