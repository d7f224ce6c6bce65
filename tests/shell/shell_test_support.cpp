/*
 * Generates the inputs of the shell tests at run time, so that no sample files are needed. TempDir
 * supplies a folder of its own for each object, the writers put a model, a PNG or an AVI file at a
 * given path, and drawFace makes the picture that writePng accepts. The picture and video writers
 * report failure by returning false.
 */
#include "tests/shell/shell_test_support.h"

#include <gst/gst.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "model/mat_writer.h"

namespace facescan::shelltest {
namespace {

// Separates folders made within one process; the process id in the name separates test programs
// running at the same time.
std::atomic<int> folderCounter{0};

MatVariable scalar(const std::string& name, double value) { return MatVariable{name, 1, 1, {value}}; }

// There is no bounds check, so x and y must lie inside the picture. With a width of 10, pixel (1,
// 2) starts at byte (2 * 10 + 1) * 3 = 63.
void fill(Picture& picture, int x, int y, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* pixel = &picture.bgr[(static_cast<size_t>(y) * picture.width + x) * 3];
    pixel[0] = b;
    pixel[1] = g;
    pixel[2] = r;
}

bool inEllipse(int x, int y, double cx, double cy, double rx, double ry) {
    const double dx = (x - cx) / rx;
    const double dy = (y - cy) / ry;
    return dx * dx + dy * dy <= 1.0;
}

} // namespace

TempDir::TempDir(const std::string& stem) {
    const auto base = std::filesystem::temp_directory_path();
    path_ = (base / ("facescan-shell-" + std::to_string(getpid()) + "-" + std::to_string(folderCounter++) + "-" + stem))
                .string();
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // Passing an error code keeps file system errors from being thrown out of the destructor,
    // which would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writePassAllModel(const std::string& path) {
    // The first stage keeps a window when its score exceeds -fb; the one
    // stage without hidden units outputs its bias for every candidate.
    writeMatFile(path, {scalar("fb", 100.0), scalar("nfullstages", 1.0), scalar("net01_nhidden", 0.0),
                        scalar("net01_bias", 1.0)});
}

Picture drawFace(int width, int height) {
    Picture picture{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3, 128)};
    const double cx = width / 2.0, cy = height / 2.0;
    // At 100 x 100 the half-axes are 14 and 25, with the eyes centred at y 43.75 and the mouth at
    // 62.5.
    const double rx = width * 0.14, ry = height * 0.25;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (inEllipse(x, y, cx, cy, rx, ry)) fill(picture, x, y, 140, 170, 200);
            // Tested after the oval so that the dark features overwrite the skin.
            if (inEllipse(x, y, cx - rx * 0.4, cy - ry * 0.25, rx * 0.14, ry * 0.1) ||
                inEllipse(x, y, cx + rx * 0.4, cy - ry * 0.25, rx * 0.14, ry * 0.1) ||
                inEllipse(x, y, cx, cy + ry * 0.5, rx * 0.35, ry * 0.05))
                fill(picture, x, y, 30, 30, 30);
        }
    return picture;
}

bool writePng(const std::string& path, const Picture& picture) {
    std::vector<uint8_t> rgb(picture.bgr.size());
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = picture.bgr[i + 2];
        rgb[i + 1] = picture.bgr[i + 1];
        rgb[i + 2] = picture.bgr[i];
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGB;
    const bool written = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), picture.width * 3, nullptr) != 0;
    png_image_free(&image);
    return written;
}

bool writeVideoFile(const std::string& path, int width, int height, int frames) {
    gchar* description = g_strdup_printf(
        "videotestsrc num-buffers=%d pattern=ball ! video/x-raw,width=%d,height=%d,framerate=30/1 ! jpegenc ! "
        "avimux ! filesink name=file",
        frames, width, height);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description, &error);
    g_free(description);
    if (pipeline == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // The parser can return a pipeline and still set an error, so it is released on this path too.
    g_clear_error(&error);
    GstElement* file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
    // Set as a property, so spaces or quotes in the path are not parsed as pipeline syntax.
    g_object_set(file, "location", path.c_str(), nullptr);
    gst_object_unref(file);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // The muxer completes the AVI file at end of stream, so stopping sooner would leave it
    // unfinished. After 20 seconds without a message the result is null and counts as failure.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ended = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message != nullptr) gst_message_unref(message);
    gst_object_unref(bus);
    // An element must be back in the NULL state before its last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ended;
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace facescan::shelltest
