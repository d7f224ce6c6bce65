// The library's one object over the detector: the model loaded once, the
// detector's capacity grown to the largest picture seen, and each picture
// searched as `facescan detect` searches a still image.
#include "facescan/facescan.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "detector/detector_state.h"
#include "detector/worker_pool.h"
#include "io/image_io.h"
#include "io/still_image.h"
#include "model/diagnostics.h"
#include "model/model_check.h"
#include "model/model_loader.h"

#ifndef FACESCAN_INSTALLED_MODEL
#error "FACESCAN_INSTALLED_MODEL must name the model file installed with the library"
#endif
#ifndef FACESCAN_MODEL_FROM_LIBDIR
#error "FACESCAN_MODEL_FROM_LIBDIR must give the installed model's path relative to the library's directory"
#endif

namespace facescan {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxThreads = 64;

// The switch has no default, so a value cast from outside the enum falls past it and throws. This
// makes the function the format check for checkPicture and layoutOf as well.
int bytesPerPixel(PixelFormat format) {
    switch (format) {
    case PixelFormat::grey: return 1;
    case PixelFormat::rgb:
    case PixelFormat::bgr: return 3;
    case PixelFormat::rgbx:
    case PixelFormat::bgrx:
    case PixelFormat::xrgb: return 4;
    }
    throw Error("facescan: unknown pixel format " + std::to_string(int(format)) + ".");
}

// Where red, green and blue sit within a pixel's bytes.
io::PixelLayout layoutOf(PixelFormat format) {
    const int bytes = bytesPerPixel(format);
    switch (format) {
    // Grey has one byte a pixel, so red, green and blue are all read from byte 0.
    case PixelFormat::grey: return {bytes, 0, 0, 0};
    case PixelFormat::rgb:
    case PixelFormat::rgbx: return {bytes, 0, 1, 2};
    case PixelFormat::bgr:
    case PixelFormat::bgrx: return {bytes, 2, 1, 0};
    case PixelFormat::xrgb: return {bytes, 1, 2, 3};
    }
    // No format gets here, since bytesPerPixel has already thrown for an unknown one; the return
    // only completes the function.
    return {bytes, 0, 1, 2};
}

// Runs before any pixel is read, and throws at the first rule broken. Both sides must be known
// positive before their product and the row length mean anything.
void checkPicture(const uint8_t* pixels, int width, int height, std::ptrdiff_t stride, PixelFormat format) {
    if (pixels == nullptr) throw Error("facescan: the picture's pixels are a null pointer.");
    if (width <= 0 || height <= 0) {
        throw Error("facescan: the picture is " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels; both sides must be positive.");
    }
    // Widened before multiplying: 50000 x 50000 is 2,500,000,000, which overflows a 32-bit int.
    if (int64_t(width) * height > io::kMaxDecodedPixels) {
        throw Error("facescan: the picture has " + std::to_string(int64_t(width) * height) +
                    " pixels, more than the " + std::to_string(io::kMaxDecodedPixels) + " searched at most.");
    }
    const std::ptrdiff_t row = std::ptrdiff_t(width) * bytesPerPixel(format);
    // A negative stride is accepted as long as its magnitude covers a row. Ten rgb pixels take 30
    // bytes, so strides of 32 and -32 pass while 29 and -29 throw.
    if (stride < row && -stride < row) {
        throw Error("facescan: a row of " + std::to_string(width) + " pixels takes " + std::to_string(row) +
                    " bytes, more than the stride of " + std::to_string(stride) + ".");
    }
}

// The loader carries on with whatever it could read, as the live program
// must; a library caller gets an error instead for a file that is not a
// whole model, with the loader's first complaint in it.
void loadChecked(DetectorState& detector, const std::string& path, int width, int height) {
    const std::string problem = loadWholeModel(detector, path, width, height);
    if (!problem.empty()) throw Error("facescan: " + problem + ".");
}

} // namespace

const char* version() {
    return FACESCAN_VERSION;
}

std::string Detector::installedModel() {
    Dl_info info{};
    // dladdr looks up which loaded binary holds version(), so the model is found relative to where
    // the library is now, even if its whole tree was moved after installation.
    if (dladdr(reinterpret_cast<void*>(&version), &info) != 0 && info.dli_fname != nullptr) {
        std::error_code code;
        const fs::path folder = fs::path(info.dli_fname).parent_path();
        // Installed: PREFIX/share/facescan beside PREFIX/lib; in the build
        // tree, the copy the build puts beside the library.
        for (const fs::path& candidate : {folder / FACESCAN_MODEL_FROM_LIBDIR, folder / "korva.dat"}) {
            // With the error code passed, a missing or unreadable candidate counts as false
            // instead of throwing, and the next one is tried.
            if (fs::is_regular_file(candidate, code)) return candidate.lexically_normal().string();
        }
    }
    // Returned without checking that it exists; a wrong path shows up as an Error when the
    // constructor loads it.
    return FACESCAN_INSTALLED_MODEL;
}

// Kept behind a pointer, so moving a Detector leaves detector and pool at their addresses and
// detector.workers stays valid.
struct Detector::State {
    DetectorState detector{};
    bool loaded = false;
    std::string model;
    int bias = 0;
    int threads = 1;
    Search search = Search::still;
    std::unique_ptr<WorkerPool> pool;

    // The body runs before the members are destroyed, so the model is released while the pool
    // still exists.
    ~State() {
        if (loaded) releaseModel(detector);
    }

    // The detector reloaded for a larger picture than its buffers hold.
    void fit(io::ImageSize size) {
        if (loaded && size.width <= detector.capacityWidth && size.height <= detector.capacityHeight) return;
        // Each side grows on its own and never shrinks: buffers of 1000 x 500 given a pass of 600
        // x 800 are reloaded at 1000 x 800. Both sizes are worked out before the release below,
        // while the old capacity can still be read.
        const int width = std::max(size.width, loaded ? detector.capacityWidth : kDefaultCapacityWidth);
        const int height = std::max(size.height, loaded ? detector.capacityHeight : kDefaultCapacityHeight);
        if (loaded) releaseModel(detector);
        // Cleared before loading, so that if loadChecked throws, the destructor does not release a
        // second time and the next fit tries the load again.
        loaded = false;
        loadChecked(detector, model, width, height);
        loaded = true;
        detector.workers = pool.get();
    }
};

Detector::Detector() : Detector(DetectorOptions{}) {}

// Options go through the setters, so a bad thread count or search throws before the model is read.
// The final fit loads at the default capacity, so an unusable model fails here and not at the
// first picture.
Detector::Detector(const DetectorOptions& options) : state_(std::make_unique<State>()) {
    state_->model = options.model.empty() ? installedModel() : options.model;
    setBias(options.bias);
    setThreads(options.threads);
    setSearch(options.search);
    state_->fit(io::ImageSize{kDefaultCapacityWidth, kDefaultCapacityHeight});
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it. A
// moved-from Detector has no state and may only be assigned to or destroyed.
Detector::~Detector() = default;
Detector::Detector(Detector&&) noexcept = default;
Detector& Detector::operator=(Detector&&) noexcept = default;

// Calls on one Detector must not overlap, as fit may release and reload the model they share. A
// picture without faces gives an empty vector; a failed search throws.
std::vector<Face> Detector::detect(const uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
                                   PixelFormat format) {
    checkPicture(pixels, width, height, stride, format);
    const io::RgbImage picture = io::rgbFromRows(pixels, width, height, stride, layoutOf(format));
    const io::StillOptions plan = state_->search == Search::video ? io::videoFrameOptions() : io::StillOptions{};
    const std::vector<io::ImageSize> passes = io::planPasses(io::ImageSize{width, height}, plan);
    // The detector must hold the largest pass, which the plan decides, not the picture's own size.
    state_->fit(io::largestPass(passes));
    io::StillResult result;
    std::string error;
    if (!io::detectStill(state_->detector, picture, passes, state_->bias, result, error)) {
        throw Error("facescan: the picture could not be searched: " + error + ".");
    }
    std::vector<Face> faces;
    for (const io::StillDetection& found : result.detections) {
        const io::StillBox& b = found.box;
        // Adds the box's centre and the geometric mean of its sides. A box at 10, 20 that is 40
        // wide and 90 high has its centre at 30, 65 and a size of 60.
        faces.push_back(Face{b.left, b.top, b.width, b.height, b.left + b.width / 2, b.top + b.height / 2,
                             std::sqrt(b.width * b.height), b.score, b.confidence});
    }
    return faces;
}

int Detector::bias() const {
    return state_->bias;
}

void Detector::setBias(int bias) {
    state_->bias = bias;
}

int Detector::threads() const {
    return state_->threads;
}

void Detector::setThreads(int threads) {
    if (threads < 1 || threads > kMaxThreads) {
        throw Error("facescan: " + std::to_string(threads) + " threads asked for; give 1 to " +
                    std::to_string(kMaxThreads) + ".");
    }
    // Nothing to do when the count is unchanged and its pool exists; one thread needs no pool.
    if (threads == state_->threads && (threads == 1 || state_->pool)) return;
    // The new pool is built before the old one is dropped, so if building it throws, the previous
    // setting stands. The detector's pointer must then be renewed, since it still refers to the
    // old pool.
    state_->pool = threads > 1 ? std::make_unique<WorkerPool>(threads) : nullptr;
    state_->threads = threads;
    state_->detector.workers = state_->pool.get();
}

Search Detector::search() const {
    return state_->search;
}

// Takes effect at the next detect, which plans its passes anew; nothing is reloaded here.
void Detector::setSearch(Search search) {
    if (search != Search::still && search != Search::video) {
        throw Error("facescan: unknown search " + std::to_string(int(search)) + ".");
    }
    state_->search = search;
}

const std::string& Detector::model() const {
    return state_->model;
}

} // namespace facescan
