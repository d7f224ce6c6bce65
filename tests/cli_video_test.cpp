// facescan detect on video files, made here with GStreamer at run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gst/gst.h>
#include <nlohmann/json.hpp>

#include "io/image_io.h"
#include "tests/cli_support.h"
#include "tests/test_support.h"

namespace facescan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using io::RgbImage;

// Each line of the output as JSON; a line that is not fails the test.
std::vector<json> jsonLines(const std::string& out) {
    std::vector<json> objects;
    for (const std::string& line : lines(out)) {
        objects.push_back(json::parse(line, nullptr, false));
        EXPECT_FALSE(objects.back().is_discarded()) << "not JSON: " << line;
    }
    return objects;
}

// Every non-flat window passes the first stage and stage 1 scores every
// candidate 1, so each group becomes a detection.
std::vector<MatVariable> passAllModel() {
    std::vector<MatVariable> model = {scalar("fb", 1e6), scalar("nfullstages", 1)};
    for (MatVariable& v : stageVariables(1, 1, std::vector<double>(kWindowPixels, 0.0), {0.0}, 1.0))
        model.push_back(v);
    return model;
}

// A strip 23 pixels high with a bright bar 5 pixels wide across it: only
// the first pyramid level has windows, so the detector finds one group
// centred on the bar.  The bar moves 4 pixels a frame, staying 9 clear of the edges, so every frame's
// detection says which frame it came from.
constexpr int kStripWidth = 100;
constexpr int kStripHeight = 23;
constexpr int kFrameRate = 10;

int barLeft(int frame) { return 20 + 4 * (frame % 12); }
double barCentreX(int frame) { return barLeft(frame) + 2.5; }
constexpr double kBarCentreY = 11.5;

RgbImage barFrame(int frame) {
    RgbImage image{kStripWidth, kStripHeight, std::vector<uint8_t>(size_t(kStripWidth) * kStripHeight * 3, 20)};
    for (int y = 0; y < kStripHeight; ++y)
        for (int x = barLeft(frame); x < barLeft(frame) + 5; ++x)
            for (int c = 0; c < 3; ++c) image.pixels[(size_t(y) * kStripWidth + x) * 3 + c] = 230;
    return image;
}

// Bytes from a seeded generator: a codec cannot shrink them much, so the
// headers are a small part of the file and cutting it in half leaves
// frames on both sides.
RgbImage noiseFrame(int frame) {
    RgbImage image{kStripWidth, kStripHeight, std::vector<uint8_t>(size_t(kStripWidth) * kStripHeight * 3)};
    uint32_t state = 2654435761u * uint32_t(frame + 1);
    for (uint8_t& value : image.pixels) {
        state = state * 1664525u + 1013904223u;
        value = uint8_t(state >> 24);
    }
    return image;
}

std::string gstreamerError(GstMessage* message) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error != nullptr ? error->message : "unknown";
    g_clear_error(&error);
    return text;
}

// The pipeline of description, its element named sink writing to file.
GstElement* encoder(const std::string& description, const std::string& file) {
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &parseError);
    EXPECT_EQ(parseError, nullptr) << description << ": " << (parseError ? parseError->message : "");
    g_clear_error(&parseError);
    if (pipeline == nullptr) return nullptr;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    EXPECT_NE(sink, nullptr) << description;
    if (sink == nullptr) {
        gst_object_unref(pipeline);
        return nullptr;
    }
    g_object_set(sink, "location", file.c_str(), nullptr);
    gst_object_unref(sink);
    return pipeline;
}

// Waits for the pipeline to write all it was given, then releases it.
void finishEncoding(GstElement* pipeline) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    EXPECT_NE(message, nullptr) << "encoding did not finish";
    if (message != nullptr) {
        EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS) << gstreamerError(message);
        gst_message_unref(message);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

GstClockTime evenStart(int frame) { return gst_util_uint64_scale(GstClockTime(frame), GST_SECOND, kFrameRate); }

// Encodes frameCount frames at kFrameRate, or starting where startOf puts
// them, through chain, which ends in an element named sink and may add
// other branches.
void writeVideo(const std::string& file, const std::string& chain, int frameCount,
                RgbImage (*makeFrame)(int) = barFrame, GstClockTime (*startOf)(int) = evenStart) {
    GstElement* pipeline = encoder("appsrc name=src format=time ! " + chain, file);
    ASSERT_NE(pipeline, nullptr);
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    ASSERT_NE(source, nullptr);
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT,
                                        kStripWidth, "height", G_TYPE_INT, kStripHeight, "framerate",
                                        GST_TYPE_FRACTION, kFrameRate, 1, nullptr);
    g_object_set(source, "caps", caps, nullptr);
    gst_caps_unref(caps);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    // Rows of 300 bytes need no padding, so the picture is the buffer.
    static_assert(kStripWidth * 3 % 4 == 0);
    for (int i = 0; i < frameCount; ++i) {
        const RgbImage image = makeFrame(i);
        GstBuffer* buffer = gst_buffer_new_memdup(image.pixels.data(), image.pixels.size());
        GST_BUFFER_PTS(buffer) = startOf(i);
        GST_BUFFER_DURATION(buffer) = startOf(i + 1) - startOf(i);
        GstFlowReturn flow = GST_FLOW_OK;
        g_signal_emit_by_name(source, "push-buffer", buffer, &flow);
        gst_buffer_unref(buffer);
        ASSERT_EQ(flow, GST_FLOW_OK);
    }
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(source, "end-of-stream", &flow);
    gst_object_unref(source);
    finishEncoding(pipeline);
}

// A sound file alone: GStreamer decodes it, but there is no picture.
void writeSound(const std::string& file) {
    GstElement* pipeline = encoder("audiotestsrc num-buffers=5 ! vorbisenc ! oggmux ! filesink name=sink", file);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    finishEncoding(pipeline);
}

// The first half of the file's bytes.
void truncateFile(const std::string& from, const std::string& to) {
    std::vector<unsigned char> bytes = readBytes(from);
    bytes.resize(bytes.size() / 2);
    writeBytes(to, bytes);
}

struct Container {
    std::string name;
    std::string file;
    std::string chain;
    double tolerance; // how far a lossy codec may move the bar's box
};

void PrintTo(const Container& c, std::ostream* os) { *os << c.name; }

const Container kRawAvi{"RawAvi", "clip.avi", "videoconvert ! video/x-raw,format=BGR ! avimux ! filesink name=sink",
                        1e-9};
const Container kVp8Matroska{"Vp8Matroska", "clip.mkv", "videoconvert ! vp8enc ! matroskamux ! filesink name=sink",
                             1.0};
const Container kTheoraOgg{"TheoraOgg", "clip.ogv", "videoconvert ! theoraenc ! oggmux ! filesink name=sink", 1.0};
const Container kRawQuickTime{"RawQuickTime", "clip.mov",
                              "videoconvert ! video/x-raw,format=RGB ! qtmux faststart=true ! filesink name=sink", 1e-9};
// A sound track beside the video, shorter than it, as films have.
const Container kVp8WithSound{"Vp8WithSound", "film.mkv",
                              "videoconvert ! vp8enc ! matroskamux name=mux ! filesink name=sink "
                              "audiotestsrc num-buffers=20 ! audioconvert ! vorbisenc ! mux.",
                              1.0};

class CliVideoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    void SetUp() override {
        fs::create_directories(dir.path());
        writeModel(path("pass.dat"), passAllModel());
    }

    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    RunResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), {"detect", "--model", "pass.dat"});
        return runFacescan(args, dir.path());
    }

    TempFile dir{"cli-video"};
};

class ContainerTest : public CliVideoTest, public ::testing::WithParamInterface<Container> {};

// One line per frame, in order, each with the frame's own detection.
TEST_P(ContainerTest, EveryFrameGivesOneLineWithItsDetections) {
    const Container& c = GetParam();
    constexpr int kFrames = 12;
    writeVideo(path(c.file), c.chain, kFrames);
    const RunResult result = run({"--json", c.file});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<json> frames = jsonLines(result.out);
    ASSERT_EQ(frames.size(), size_t(kFrames)) << result.out;
    for (int i = 0; i < kFrames; ++i) {
        const json& frame = frames[size_t(i)];
        SCOPED_TRACE(frame.dump());
        EXPECT_EQ(frame["file"], c.file);
        EXPECT_EQ(frame["frame"], i);
        EXPECT_NEAR(frame["timestamp"].get<double>(), double(i) / kFrameRate, 1e-6);
        EXPECT_EQ(frame["width"], kStripWidth);
        EXPECT_EQ(frame["height"], kStripHeight);
        EXPECT_EQ(frame["detectorWidth"], kStripWidth);
        EXPECT_EQ(frame["detectorHeight"], kStripHeight);
        EXPECT_GT(frame["firstStageCount"].get<int>(), 0);
        EXPECT_EQ(frame["liveAfterStage"].size(), 1u);
        ASSERT_FALSE(frame["detections"].empty());
        // The detection nearest the bar: a lossy codec leaves faint
        // ripples in the dark that this model accepts too.
        double best = 1e9;
        for (const json& d : frame["detections"]) {
            const json& box = d["box"];
            const double x = box["left"].get<double>() + box["width"].get<double>() / 2;
            const double y = box["top"].get<double>() + box["height"].get<double>() / 2;
            best = std::min(best, std::hypot(x - barCentreX(i), y - kBarCentreY));
        }
        EXPECT_LE(best, c.tolerance);
    }

    const RunResult plain = run({c.file});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    size_t expected = 0;
    for (const json& frame : frames) expected += frame["detections"].size();
    const std::vector<std::string> out = lines(plain.out);
    ASSERT_EQ(out.size(), expected) << plain.out;
    int frame = 0;
    for (const std::string& line : out) {
        int index = -1;
        double left = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), (c.file + ": frame=%d left=%lf").c_str(), &index, &left), 2) << line;
        EXPECT_GE(index, frame) << "frames out of order";
        frame = index;
    }
    EXPECT_EQ(frame, kFrames - 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, ContainerTest,
                         ::testing::Values(kRawAvi, kVp8Matroska, kTheoraOgg, kRawQuickTime, kVp8WithSound),
                         [](const ::testing::TestParamInfo<Container>& info) { return info.param.name; });

TEST_F(CliVideoTest, ALosslessFrameGivesWhatTheSamePictureGivesAsAnImage) {
    writeVideo(path("clip.avi"), kRawAvi.chain, 6);
    std::string error;
    ASSERT_TRUE(io::writePngFile(path("frame4.png"), barFrame(4), error)) << error;
    const RunResult result = run({"--json", "frame4.png", "clip.avi"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<json> objects = jsonLines(result.out);
    ASSERT_EQ(objects.size(), 7u) << result.out;
    // Images become lines too, as the document would hold them.
    const json& image = objects[0];
    EXPECT_EQ(image["file"], "frame4.png");
    EXPECT_FALSE(image.contains("frame"));
    const json& frame = objects[5];
    EXPECT_EQ(frame["frame"], 4);
    for (const char* field :
         {"width", "height", "firstStageCount", "liveAfterStage", "groups", "detectionsBeforeOverlaps", "detections"})
        EXPECT_EQ(frame[field], image[field]) << field;
    ASSERT_EQ(frame["detections"].size(), 1u);

    const RunResult document = run({"--json", "frame4.png"});
    ASSERT_EQ(document.exitCode, 0) << document.err;
    EXPECT_EQ(json::parse(document.out)["images"][0], image) << "images alone still make one document";
}

struct Truncation {
    Container container;
    int frames;
};

void PrintTo(const Truncation& t, std::ostream* os) { *os << t.container.name; }

class TruncationTest : public CliVideoTest, public ::testing::WithParamInterface<Truncation> {};

// The decoder ends a cut file quietly where its data ends; the frames
// before are reported and then the shortfall, and the next file still runs.
// These containers declare their length before the frames; the AVI loses
// its index with its second half, and the demuxer then measures it by the
// frames that are left, so only its header still tells.
TEST_P(TruncationTest, ACutFileGivesItsFramesAndThenAnError) {
    const Truncation& t = GetParam();
    writeVideo(path(t.container.file), t.container.chain, t.frames, noiseFrame);
    const std::string cut = "cut-" + t.container.file;
    truncateFile(path(t.container.file), path(cut));
    writeVideo(path("after.avi"), kRawAvi.chain, 3);
    const RunResult result = run({"--json", cut, "after.avi"});
    EXPECT_EQ(result.exitCode, 1);
    const std::vector<std::string> errors = lines(result.err);
    ASSERT_EQ(errors.size(), 1u) << result.err;
    EXPECT_EQ(errors[0].rfind("facescan: " + cut + ": the video stops at ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("the file is truncated or damaged"), std::string::npos) << errors[0];

    const std::vector<json> objects = jsonLines(result.out);
    size_t frames = 0;
    while (frames < objects.size() && objects[frames].contains("frame") && objects[frames]["file"] == cut) {
        EXPECT_EQ(objects[frames]["frame"], frames);
        ++frames;
    }
    EXPECT_GT(frames, size_t(t.frames) / 4) << result.out;
    EXPECT_LT(frames, size_t(t.frames)) << result.out;
    ASSERT_EQ(objects.size(), frames + 1 + 3) << result.out;
    EXPECT_EQ(objects[frames]["file"], cut);
    EXPECT_NE(objects[frames]["error"].get<std::string>().find("truncated"), std::string::npos);
    EXPECT_EQ(objects[frames + 1]["file"], "after.avi");
    EXPECT_EQ(objects.back()["frame"], 2);

    // The whole file is not reported.
    const RunResult whole = run({t.container.file});
    EXPECT_EQ(whole.exitCode, 0) << whole.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, TruncationTest,
                         ::testing::Values(Truncation{kRawAvi, 40}, Truncation{kVp8Matroska, 40},
                                           Truncation{kRawQuickTime, 40}, Truncation{kVp8WithSound, 40}),
                         [](const ::testing::TestParamInfo<Truncation>& info) { return info.param.container.name; });

// Bytes spoilt in the middle of an Ogg file cost the pages they fall in,
// and the decoder goes on after them.  Every frame is a key frame, so the
// frames after the gap are whole and the bar says which frame each is.
TEST_F(CliVideoTest, FramesLostInTheMiddleAreReportedAndTheOthersKeepTheirNumbers) {
    constexpr int kFrames = 60;
    writeVideo(path("clip.ogv"), "videoconvert ! theoraenc keyframe-auto=false keyframe-freq=1 ! oggmux ! filesink name=sink", kFrames);
    std::vector<unsigned char> bytes = readBytes(path("clip.ogv"));
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5a;
    writeBytes(path("damaged.ogv"), bytes);

    const RunResult result = run({"--json", "damaged.ogv"});
    EXPECT_EQ(result.exitCode, 1);
    const std::vector<std::string> errors = lines(result.err);
    ASSERT_EQ(errors.size(), 1u) << result.err;
    EXPECT_EQ(errors[0].rfind("facescan: damaged.ogv: frames ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(" are missing: the file is damaged"), std::string::npos) << errors[0];

    std::vector<json> objects = jsonLines(result.out);
    ASSERT_FALSE(objects.empty());
    EXPECT_NE(objects.back()["error"].get<std::string>().find("the file is damaged"), std::string::npos);
    objects.pop_back();
    ASSERT_GT(objects.size(), size_t(kFrames) / 2) << result.out;
    ASSERT_LT(objects.size(), size_t(kFrames)) << result.out;
    int missing = 0, previous = -1;
    for (const json& frame : objects) {
        SCOPED_TRACE(frame.dump());
        const int index = frame["frame"].get<int>();
        ASSERT_GT(index, previous);
        missing += index - previous - 1;
        previous = index;
        EXPECT_NEAR(frame["timestamp"].get<double>(), double(index) / kFrameRate, 1e-6);
        double best = 1e9;
        for (const json& d : frame["detections"]) {
            const json& box = d["box"];
            best = std::min(best, std::abs(box["left"].get<double>() + box["width"].get<double>() / 2 -
                                           barCentreX(index)));
        }
        EXPECT_LE(best, kTheoraOgg.tolerance);
    }
    EXPECT_EQ(previous, kFrames - 1) << "the frames after the damage are all there";
    EXPECT_EQ(size_t(missing) + objects.size(), size_t(kFrames));
    int first = 0, last = 0;
    ASSERT_EQ(std::sscanf(errors[0].c_str(), "facescan: damaged.ogv: frames %d to %d", &first, &last), 2);
    EXPECT_EQ(last - first + 1, missing) << "one gap, told by the frames it holds";

    const RunResult whole = run({"clip.ogv"});
    EXPECT_EQ(whole.exitCode, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
}

// Frame 3 is shown for four frames' time, as a recorder that saves only
// changed pictures writes it: the container says how long it lasts, so
// nothing is missing.
GstClockTime startWithLongFrame(int frame) { return evenStart(frame <= 3 ? frame : frame + 3); }

TEST_F(CliVideoTest, AFrameThatLastsLongerIsNoGap) {
    constexpr int kFrames = 8;
    writeVideo(path("clip.mov"), kRawQuickTime.chain, kFrames, barFrame, startWithLongFrame);
    const RunResult result = run({"--json", "clip.mov"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<json> frames = jsonLines(result.out);
    ASSERT_EQ(frames.size(), size_t(kFrames)) << result.out;
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(frames[size_t(i)]["frame"], i);
        EXPECT_NEAR(frames[size_t(i)]["timestamp"].get<double>(), double(startWithLongFrame(i)) / GST_SECOND, 1e-6);
    }
}

TEST_F(CliVideoTest, FilesThatAreNoVideoAreReportedAndTheOthersStillRun) {
    writeVideo(path("good.avi"), kRawAvi.chain, 2);
    writeBytes(path("notes.txt"), {'n', 'o', 't', 'e', 's', '\n'});
    writeVideo(path("clip.mkv"), kVp8Matroska.chain, 4);
    std::vector<unsigned char> header = readBytes(path("clip.mkv"));
    header.resize(40);
    writeBytes(path("header.mkv"), header);
    writeSound(path("sound.ogg"));

    struct BadFile {
        std::string name;
        std::string why;
    };
    const std::vector<BadFile> cases = {
        {"notes.txt", "not a PNG, JPEG or binary PGM/PPM image nor a video (GStreamer: "},
        {"header.mkv", "not a PNG, JPEG or binary PGM/PPM image nor a video (GStreamer: "},
        {"sound.ogg", "nor a video (it holds no video stream; GStreamer: "},
    };
    std::vector<std::string> args = {"--json", "good.avi"};
    for (const BadFile& c : cases) args.insert(args.end(), {c.name, "good.avi"});
    const RunResult result = run(args);
    EXPECT_EQ(result.exitCode, 1);
    const std::vector<std::string> errors = lines(result.err);
    ASSERT_EQ(errors.size(), cases.size()) << result.err;
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(errors[i].rfind("facescan: " + cases[i].name + ": ", 0), 0u) << errors[i];
        EXPECT_NE(errors[i].find(cases[i].why), std::string::npos) << errors[i];
    }
    const std::vector<json> objects = jsonLines(result.out);
    ASSERT_EQ(objects.size(), 2 + cases.size() * 3) << result.out;
    for (size_t i = 0; i < cases.size(); ++i) {
        const json& bad = objects[2 + i * 3];
        EXPECT_EQ(bad["file"], cases[i].name);
        EXPECT_TRUE(bad.contains("error"));
        EXPECT_FALSE(bad.contains("detections"));
        EXPECT_EQ(objects[3 + i * 3]["frame"], 0);
        EXPECT_EQ(objects[4 + i * 3]["frame"], 1);
    }
}

TEST_F(CliVideoTest, AVideoGetsNoAnnotatedCopy) {
    writeVideo(path("clip.avi"), kRawAvi.chain, 2);
    fs::create_directory(path("copies"));
    const RunResult result = run({"--out", "copies", "clip.avi"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("facescan: clip.avi: a video gets no annotated copy"), std::string::npos)
        << result.err;
    EXPECT_TRUE(fs::is_empty(path("copies")));
}

TEST_F(CliVideoTest, ThreadsKeepEachVideosFramesTogetherInInputOrder) {
    std::vector<std::string> args;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "clip" + std::to_string(i) + ".avi";
        writeVideo(path(name), kRawAvi.chain, 8 + 4 * i);
        args.push_back(name);
        const std::string image = "still" + std::to_string(i) + ".png";
        std::string error;
        ASSERT_TRUE(io::writePngFile(path(image), barFrame(i + 3), error)) << error;
        args.push_back(image);
    }
    args.push_back("missing.avi");
    for (const char* form : {"lines", "json"}) {
        SCOPED_TRACE(form);
        std::vector<std::string> formArgs = args;
        if (std::string(form) == "json") formArgs.insert(formArgs.begin(), "--json");
        const RunResult single = run(formArgs);
        EXPECT_EQ(single.exitCode, 1);
        EXPECT_EQ(lines(single.out).size(), 8u + 12u + 16u + 3u + (formArgs[0] == "--json" ? 1u : 0u));
        formArgs.insert(formArgs.begin(), {"--threads", "4"});
        const RunResult pooled = run(formArgs);
        EXPECT_EQ(pooled.exitCode, 1);
        EXPECT_EQ(pooled.out, single.out);
        EXPECT_EQ(pooled.err, single.err);
    }
}

} // namespace
} // namespace facescan::test
