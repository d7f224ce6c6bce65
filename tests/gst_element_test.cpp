// The facescan GStreamer element in real pipelines: the faces it posts and
// attaches are those `facescan detect` gives for a video's frames, in every
// pixel format it takes; draw=true draws red squares and grey patches and
// nothing else; a model that cannot be used stops the pipeline with an
// error that says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/gstvideometa.h>
#include <gst/video/video.h>
#include <nlohmann/json.hpp>

#include "tests/cli_support.h"
#include "tests/test_support.h"

namespace facescan::test {
namespace {

namespace fs = std::filesystem;

const std::string kPhoto = std::string(FACESCAN_SAMPLE_DIR) + "/astronaut.png";
const std::string kModel = std::string(FACESCAN_SAMPLE_DIR) + "/../models/korva.dat";

// What a pipeline ending in an appsink named sink left: its buffers, the
// element's messages and the first error.
struct PipelineRun {
    std::vector<GstSample*> samples;
    std::vector<GstStructure*> messages;
    std::string error;

    PipelineRun() = default;
    PipelineRun(const PipelineRun&) = delete;
    PipelineRun& operator=(const PipelineRun&) = delete;
    ~PipelineRun() {
        for (GstSample* s : samples) gst_sample_unref(s);
        for (GstStructure* m : messages) gst_structure_free(m);
    }
};

std::string errorText(GstMessage* message) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// Takes what the bus holds, waiting up to wait for the first message;
// true once the end or an error has come.
bool drainBus(GstBus* bus, GstClockTime wait, PipelineRun& run) {
    while (GstMessage* message = gst_bus_timed_pop_filtered(
               bus, wait, GstMessageType(GST_MESSAGE_ELEMENT | GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
        wait = 0;
        const GstMessageType type = GST_MESSAGE_TYPE(message);
        if (type == GST_MESSAGE_ELEMENT && gst_message_has_name(message, "facescan")) {
            run.messages.push_back(gst_structure_copy(gst_message_get_structure(message)));
        }
        if (type == GST_MESSAGE_ERROR && run.error.empty()) run.error = errorText(message);
        gst_message_unref(message);
        if (type != GST_MESSAGE_ELEMENT) return true;
    }
    return false;
}

// Runs the pipeline to its end, or to its first error: a pipeline that
// fails to start never sends its sink the end of the stream.
void runPipeline(const std::string& description, PipelineRun& run) {
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &parseError);
    ASSERT_EQ(parseError, nullptr) << description << ": " << parseError->message;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    ASSERT_NE(sink, nullptr) << description;
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    bool ended = false;
    while (!ended) {
        if (g_get_monotonic_time() > deadline) {
            ADD_FAILURE() << description << ": neither the end nor an error within a minute";
            break;
        }
        if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_MSECOND)) {
            run.samples.push_back(sample);
            continue;
        }
        ended = drainBus(bus, 0, run) || (gst_app_sink_is_eos(GST_APP_SINK(sink)) && drainBus(bus, 10 * GST_SECOND, run));
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// The photo decoded and converted to format, as frames frames.
std::string photoSource(const std::string& format, int frames) {
    return "filesrc location=" + kPhoto + " ! decodebin ! videoconvert ! video/x-raw,format=" + format +
           " ! imagefreeze num-buffers=" + std::to_string(frames);
}

std::string throughElement(const std::string& source, const std::string& properties) {
    return source + " ! facescan model=" + kModel + " " + properties + " ! appsink name=sink sync=false";
}

// The photo's detections as `facescan detect` searches a video frame.
nlohmann::json cliDetections() {
    const RunResult cli =
        runFacescan({"detect", "--json", "--fit", "640x480", "--phases", "1", "--model", kModel, kPhoto}, ".");
    EXPECT_EQ(cli.exitCode, 0) << cli.err;
    return nlohmann::json::parse(cli.out, nullptr, false)["images"][0]["detections"];
}

std::vector<const GstStructure*> facesOf(const GstStructure* message) {
    std::vector<const GstStructure*> faces;
    const GValue* list = gst_structure_get_value(message, "faces");
    EXPECT_NE(list, nullptr) << "the message has no faces field";
    if (list == nullptr || !GST_VALUE_HOLDS_LIST(list)) return faces;
    for (guint i = 0; i < gst_value_list_get_size(list); ++i) {
        faces.push_back(gst_value_get_structure(gst_value_list_get_value(list, i)));
    }
    return faces;
}

double doubleField(const GstStructure* s, const char* name) {
    double value = NAN;
    EXPECT_TRUE(gst_structure_get_double(s, name, &value)) << name << " in " << gst_structure_get_name(s);
    return value;
}

float floatField(const GstStructure* s, const char* name) {
    const GValue* value = gst_structure_get_value(s, name);
    EXPECT_TRUE(value != nullptr && G_VALUE_HOLDS_FLOAT(value)) << name << " in " << gst_structure_get_name(s);
    return value != nullptr && G_VALUE_HOLDS_FLOAT(value) ? g_value_get_float(value) : NAN;
}

guint uintField(const GstStructure* s, const char* name) {
    guint value = 0;
    EXPECT_TRUE(gst_structure_get_uint(s, name, &value)) << name << " in " << gst_structure_get_name(s);
    return value;
}

// The exact edges, score and confidence of a face or a meta's param
// against the command line's detection.
void expectSameDetection(const GstStructure* s, const nlohmann::json& expected, const std::string& where) {
    const nlohmann::json& box = expected["box"];
    const double left = box["left"].get<double>(), top = box["top"].get<double>();
    EXPECT_NEAR(doubleField(s, "left"), left, 1e-9) << where;
    EXPECT_NEAR(doubleField(s, "top"), top, 1e-9) << where;
    EXPECT_NEAR(doubleField(s, "right"), left + box["width"].get<double>(), 1e-9) << where;
    EXPECT_NEAR(doubleField(s, "bottom"), top + box["height"].get<double>(), 1e-9) << where;
    EXPECT_EQ(floatField(s, "score"), expected["score"].get<float>()) << where;
    EXPECT_EQ(floatField(s, "confidence"), expected["confidence"].get<float>()) << where;
}

// The whole-pixel box: the exact edges rounded.
void expectPixelBox(guint x, guint y, guint width, guint height, const nlohmann::json& expected,
                    const std::string& where) {
    const nlohmann::json& box = expected["box"];
    const double left = box["left"].get<double>(), top = box["top"].get<double>();
    EXPECT_EQ(x, guint(std::lround(left))) << where;
    EXPECT_EQ(y, guint(std::lround(top))) << where;
    EXPECT_EQ(x + width, guint(std::lround(left + box["width"].get<double>()))) << where;
    EXPECT_EQ(y + height, guint(std::lround(top + box["height"].get<double>()))) << where;
}

std::vector<GstVideoRegionOfInterestMeta*> regionsOf(GstSample* sample) {
    std::vector<GstVideoRegionOfInterestMeta*> regions;
    gpointer state = nullptr;
    while (GstMeta* meta = gst_buffer_iterate_meta_filtered(gst_sample_get_buffer(sample), &state,
                                                            GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
        regions.push_back(reinterpret_cast<GstVideoRegionOfInterestMeta*>(meta));
    }
    return regions;
}

class GstElementTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        GError* error = nullptr;
        GstPlugin* plugin = gst_plugin_load_file(FACESCAN_GST_PLUGIN, &error);
        ASSERT_NE(plugin, nullptr) << FACESCAN_GST_PLUGIN << ": " << (error ? error->message : "");
        gst_object_unref(plugin);
    }
};

// Every colour format gives the command line's faces for the photo's
// pixels, in each frame's message and as each buffer's metas.
TEST_F(GstElementTest, PostsAndAttachesTheFacesOfTheCommandLine) {
    const nlohmann::json expected = cliDetections();
    ASSERT_EQ(expected.size(), 1u) << "the bundled photo shows one face";
    for (const std::string format : {"RGB", "BGR", "xRGB", "RGBx", "BGRx"}) {
        PipelineRun run;
        runPipeline(throughElement(photoSource(format, 3), ""), run);
        ASSERT_EQ(run.error, "") << format;
        ASSERT_EQ(run.samples.size(), 3u) << format;
        ASSERT_EQ(run.messages.size(), 3u) << format;
        for (size_t frame = 0; frame < 3; ++frame) {
            const std::string where = format + " frame " + std::to_string(frame);
            GstBuffer* buffer = gst_sample_get_buffer(run.samples[frame]);
            guint64 timestamp = 0;
            EXPECT_TRUE(gst_structure_get_uint64(run.messages[frame], "timestamp", &timestamp)) << where;
            EXPECT_EQ(timestamp, GST_BUFFER_PTS(buffer)) << where;
            const std::vector<const GstStructure*> faces = facesOf(run.messages[frame]);
            ASSERT_EQ(faces.size(), expected.size()) << where;
            EXPECT_STREQ(gst_structure_get_name(faces[0]), "face");
            expectSameDetection(faces[0], expected[0], where + " message");
            expectPixelBox(uintField(faces[0], "x"), uintField(faces[0], "y"), uintField(faces[0], "width"),
                           uintField(faces[0], "height"), expected[0], where + " message");

            const std::vector<GstVideoRegionOfInterestMeta*> regions = regionsOf(run.samples[frame]);
            ASSERT_EQ(regions.size(), expected.size()) << where;
            EXPECT_STREQ(g_quark_to_string(regions[0]->roi_type), "face") << where;
            expectPixelBox(regions[0]->x, regions[0]->y, regions[0]->w, regions[0]->h, expected[0], where + " meta");
            const GstStructure* param = gst_video_region_of_interest_meta_get_param(regions[0], "facescan");
            ASSERT_NE(param, nullptr) << where;
            expectSameDetection(param, expected[0], where + " meta");
        }
    }
}

// A grey frame is converted by videoconvert's own weights, so its pixels
// are not the photo's; the face is still found where it is.
TEST_F(GstElementTest, FindsTheFaceInGreyFrames) {
    const nlohmann::json expected = cliDetections();
    ASSERT_EQ(expected.size(), 1u);
    PipelineRun run;
    runPipeline(throughElement(photoSource("GRAY8", 1), ""), run);
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.messages.size(), 1u);
    const std::vector<const GstStructure*> faces = facesOf(run.messages[0]);
    ASSERT_EQ(faces.size(), 1u);
    const nlohmann::json& box = expected[0]["box"];
    const double centreX = box["left"].get<double>() + box["width"].get<double>() / 2;
    const double centreY = box["top"].get<double>() + box["height"].get<double>() / 2;
    EXPECT_NEAR((doubleField(faces[0], "left") + doubleField(faces[0], "right")) / 2, centreX, 8.0);
    EXPECT_NEAR((doubleField(faces[0], "top") + doubleField(faces[0], "bottom")) / 2, centreY, 8.0);
}

// Frames of any size go through: smaller than the detector's window, the
// live size, larger ones fitted into it; each gets its message, faces or
// not, stamped with its buffer's time.
TEST_F(GstElementTest, PostsAMessageForEveryFrameOfAnySize) {
    struct Case {
        int width, height;
        const char* format;
    };
    for (const Case c : {Case{1, 1, "GRAY8"}, Case{18, 30, "RGB"}, Case{320, 240, "BGRx"}, Case{640, 480, "xRGB"},
                         Case{1281, 721, "BGR"}}) {
        const std::string where = std::to_string(c.width) + " x " + std::to_string(c.height) + " " + c.format;
        const std::string source = "videotestsrc num-buffers=3 pattern=ball ! video/x-raw,format=" +
                                   std::string(c.format) + ",width=" + std::to_string(c.width) +
                                   ",height=" + std::to_string(c.height) + ",framerate=10/1";
        PipelineRun run;
        runPipeline(throughElement(source, "draw=true threads=2"), run);
        EXPECT_EQ(run.error, "") << where;
        ASSERT_EQ(run.samples.size(), 3u) << where;
        ASSERT_EQ(run.messages.size(), 3u) << where;
        for (size_t i = 0; i < 3; ++i) {
            guint64 timestamp = 0, duration = 0;
            EXPECT_TRUE(gst_structure_get_uint64(run.messages[i], "timestamp", &timestamp)) << where;
            EXPECT_TRUE(gst_structure_get_uint64(run.messages[i], "duration", &duration)) << where;
            EXPECT_EQ(timestamp, i * GST_SECOND / 10) << where;
            EXPECT_EQ(duration, GST_SECOND / 10) << where;
            EXPECT_EQ(facesOf(run.messages[i]).size(), regionsOf(run.samples[i]).size()) << where;
        }
    }
}

struct Rgb {
    int red, green, blue;
};

// A sample's pixels, row by row, read from any of the element's formats.
std::vector<Rgb> pixelsOf(GstSample* sample) {
    GstVideoInfo info;
    EXPECT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    GstVideoFrame frame;
    std::vector<Rgb> pixels;
    if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        ADD_FAILURE() << "cannot map the frame";
        return pixels;
    }
    const bool grey = GST_VIDEO_INFO_IS_GRAY(&info);
    const int step = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, 0);
    const int r = GST_VIDEO_FRAME_COMP_OFFSET(&frame, GST_VIDEO_COMP_R) % std::max(step, 1);
    const int g = GST_VIDEO_FRAME_COMP_OFFSET(&frame, GST_VIDEO_COMP_G) % std::max(step, 1);
    const int b = GST_VIDEO_FRAME_COMP_OFFSET(&frame, GST_VIDEO_COMP_B) % std::max(step, 1);
    for (int y = 0; y < GST_VIDEO_FRAME_HEIGHT(&frame); ++y) {
        const uint8_t* row = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                             size_t(y) * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        for (int x = 0; x < GST_VIDEO_FRAME_WIDTH(&frame); ++x) {
            const uint8_t* p = row + size_t(x) * step;
            pixels.push_back(grey ? Rgb{p[0], p[0], p[0]} : Rgb{p[r], p[g], p[b]});
        }
    }
    gst_video_frame_unmap(&frame);
    return pixels;
}

// With draw=true the frame differs from the undrawn one only in a square
// outline of the box colour around the face (the face's box, give or take
// the detector's rounding) and in the thumbnail strip's grey square at
// the top left.
TEST_F(GstElementTest, DrawsTheBoxAndThePatchIntoTheFrame) {
    const nlohmann::json expected = cliDetections();
    ASSERT_EQ(expected.size(), 1u);
    const nlohmann::json& box = expected[0]["box"];
    struct Case {
        const char* format;
        Rgb box;
    };
    for (const Case c : {Case{"RGB", {255, 0, 0}}, Case{"BGR", {255, 0, 0}}, Case{"xRGB", {255, 0, 0}},
                         Case{"BGRx", {255, 0, 0}}, Case{"GRAY8", {255, 255, 255}}}) {
        PipelineRun plain, drawn;
        runPipeline(throughElement(photoSource(c.format, 1), ""), plain);
        runPipeline(throughElement(photoSource(c.format, 1), "draw=true"), drawn);
        ASSERT_EQ(plain.samples.size(), 1u) << c.format;
        ASSERT_EQ(drawn.samples.size(), 1u) << c.format;
        const std::vector<Rgb> before = pixelsOf(plain.samples[0]), after = pixelsOf(drawn.samples[0]);
        ASSERT_EQ(before.size(), size_t(512) * 512) << c.format;
        ASSERT_EQ(after.size(), before.size()) << c.format;
        int outline = 0, minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x) {
                const Rgb a = before[size_t(y) * 512 + x], b = after[size_t(y) * 512 + x];
                if (a.red == b.red && a.green == b.green && a.blue == b.blue) continue;
                if (x < 19 && y < 19) {
                    EXPECT_TRUE(b.red == b.green && b.green == b.blue) << c.format << " patch pixel " << x << "," << y;
                    continue;
                }
                ASSERT_TRUE(b.red == c.box.red && b.green == c.box.green && b.blue == c.box.blue)
                    << c.format << ": pixel " << x << "," << y << " changed to " << b.red << "," << b.green << ","
                    << b.blue;
                ++outline;
                minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
            }
        }
        const double left = box["left"].get<double>(), top = box["top"].get<double>();
        const double side = box["width"].get<double>();
        EXPECT_NEAR(minX, left, 3.0) << c.format;
        EXPECT_NEAR(minY, top, 3.0) << c.format;
        EXPECT_NEAR(maxX + 1, left + side, 3.0) << c.format;
        EXPECT_NEAR(maxY + 1, top + box["height"].get<double>(), 3.0) << c.format;
        // A one-pixel square: four sides, not a filled area.  The photo's
        // own pixels may already have the box colour at a few places.
        const int perimeter = 2 * (maxX - minX) + 2 * (maxY - minY);
        EXPECT_LE(outline, perimeter) << c.format;
        EXPECT_GE(outline, perimeter * 9 / 10) << c.format;
    }
}

// A model that cannot be used stops the pipeline before any frame with an
// error that names the file and the reason.
TEST_F(GstElementTest, ReportsAModelItCannotUse) {
    const fs::path dir = fs::temp_directory_path() / ("facescan-gst-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::vector<unsigned char> whole = readBytes(kModel);
    const fs::path cut = dir / "cut.dat";
    writeBytes(cut.string(), std::vector<unsigned char>(whole.begin(), whole.begin() + whole.size() / 3));
    struct Case {
        std::string model;
        std::string reason;
    };
    for (const Case& c : {Case{(dir / "missing.dat").string(), "No such file"}, Case{cut.string(), "damaged"},
                          Case{dir.string(), "not a regular file"}}) {
        PipelineRun run;
        runPipeline("videotestsrc num-buffers=2 ! facescan model=" + c.model + " ! appsink name=sink sync=false", run);
        EXPECT_NE(run.error.find("cannot use the model " + c.model), std::string::npos) << run.error;
        EXPECT_NE(run.error.find(c.reason), std::string::npos) << run.error;
        EXPECT_TRUE(run.samples.empty()) << c.model;
        EXPECT_TRUE(run.messages.empty()) << c.model;
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace facescan::test
