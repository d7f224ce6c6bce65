// The capture graph on fake cameras registered in this process: capability
// choice, missing and failing devices, stop and release, the registration
// file and the pipeline's messages.  Needs GStreamer, no display.
#include "shell/capture_graph.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gstreamer_sdl/fake_device.h"
#include "shell/error_texts.h"
#include "tests/shell/shell_test_support.h"
#include "tests/shell/shown_messages.h"

namespace facescan::shell {
namespace {

using namespace std::chrono_literals;

// Counts the frames the graph delivers and keeps the latest size.
struct FrameCounter {
    // Atomic because frames are counted on a streaming thread while the test thread polls.
    std::atomic<int> frames{0};
    std::atomic<int> width{0};
    std::atomic<int> height{0};
};

// The context is the fixture's counter, handed over by build(). The size is stored before the
// count goes up, so a test that sees the new count reads the size of that frame or of a later one.
void countFrame(void* context, const platform::VideoFrame& frame) {
    auto& counter = *static_cast<FrameCounter*>(context);
    counter.width.store(frame.width);
    counter.height.store(frame.height);
    counter.frames.fetch_add(1);
}

// Polls every 10 ms on the calling thread, so a condition may drain graph messages or write to the
// test's locals. It is tried before the deadline is looked at, so one that already holds returns
// at once.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Each test gets its own graph, counter, message list and runtime folder. build() describes the
// cameras and starts the graph, framesArrive() waits for the stream, and TearDown() stops it.
class CaptureGraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        graph = std::make_unique<CaptureGraph>();
        runtime = std::make_unique<shelltest::TempDir>("runtime");
        setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
    }

    // The graph holds a pointer to the counter, so it is released before the fixture's members go
    // away. Tests that released it themselves come through here too, so a second release must do
    // no harm.
    void TearDown() override { releaseGraph(*graph); }

    // Builds a graph for the given fake cameras, or for a named device or file when source is set.
    // Frames must fit 640 x 480, and messages are collected in shown instead of opening a box.
    platform::ResultCode build(const char* devices, int captureWidth, const char* source = nullptr) {
        // Set before the graph is built, as the cameras are described by this text: a semicolon
        // separates devices and a comma the capabilities of one device, with optional frame rates
        // after @, a pixel format after a colon and a picture file after =.
        setenv("FACESCAN_FAKE_DEVICES", devices, 1);
        CaptureSettings settings{};
        settings.captureWidth = captureWidth;
        settings.source = source;
        settings.capacityWidth = 640;
        settings.capacityHeight = 480;
        settings.frameHandler = countFrame;
        settings.handlerContext = &counter;
        return buildCaptureGraph(*graph, settings, Reporter{record, &shown});
    }

    bool framesArrive(int count = 3) {
        // Counts from now, so earlier frames don't help. A source that delivers a single frame may
        // have done so already; the file tests therefore wait for the end of the stream instead.
        const int start = counter.frames.load();
        return waitFor([&] { return counter.frames.load() >= start + count; });
    }

    // The path of the registration file, or an empty string when registering failed or the graph
    // is released.
    std::string registration() const {
        char text[4096];
        platform::describeRegistration(graph->media, text, sizeof text);
        return text;
    }

    // Empty when no capability matched and the device was left in its own format.
    std::string sourceFormat() const {
        char text[512];
        platform::describeSourceFormat(graph->media, text, sizeof text);
        return text;
    }

    std::unique_ptr<CaptureGraph> graph;
    std::unique_ptr<shelltest::TempDir> runtime;
    FrameCounter counter;
    std::vector<Shown> shown;
};

TEST_F(CaptureGraphTest, CapabilityChoiceOfEachDeliverable) {
    struct Case {
        const char* devices;
        int captureWidth;
        int width, height;   // of the frames that reach the callback
        const char* asked;   // in the format asked of the device, "" when it keeps its own
    };
    // Where the width matches, the first such entry wins, even 320x180 before 320x240, and the
    // highest rate listed is asked for: 60 out of 15, 30, 60 and 25. Larger frames shrink by one
    // factor: 1280x720 by min(640 / 1280, 480 / 720) = 0.5 to 640x360. Both 800x600 and 1024x768
    // come out as 640x480, so the last case holds for either.
    const Case cases[] = {
        {"640x480,320x240,160x120", 160, 160, 120, "width=(int)160, height=(int)120"},
        {"640x480,320x240,160x120", 320, 320, 240, "width=(int)320, height=(int)240"},
        {"640x480,320x180,320x240", 320, 320, 180, "height=(int)180"},
        {"640x480@5/60/30,320x240@15/30/60/25", 320, 320, 240, "framerate=(fraction)60/1"},
        {"640x480", 320, 640, 480, ""},                 // the device keeps its own format
        {"176x144:I420,352x288:I420", 320, 176, 144, ""},
        {"1280x720", 160, 640, 360, ""},                // scaled down into the capacity, shape kept
        {"800x600,1024x768", 320, 640, 480, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.devices) + " for width " + std::to_string(c.captureWidth));
        graph = std::make_unique<CaptureGraph>();
        counter.frames.store(0);
        ASSERT_EQ(build(c.devices, c.captureWidth), platform::kOk) << (shown.empty() ? "" : shown.back().text);
        ASSERT_TRUE(framesArrive(1)) << "no frame within 5 s";
        EXPECT_EQ(counter.width.load(), c.width);
        EXPECT_EQ(counter.height.load(), c.height);
        const std::string asked = sourceFormat();
        // Compared directly, because searching for an empty string succeeds in any text and would
        // prove nothing.
        if (c.asked[0] == '\0') EXPECT_EQ(asked, "");
        else EXPECT_NE(asked.find(c.asked), std::string::npos) << asked;
        releaseGraph(*graph);
    }
    EXPECT_TRUE(shown.empty());
}

// A missing camera is told as information, not as an error, yet the build still returns a failure
// code.
TEST_F(CaptureGraphTest, NoDeviceShowsTheInformationOnly) {
    EXPECT_TRUE(platform::failed(build("", 320)));
    // Stops the test here if the count is wrong, since the next lines index shown[0].
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, MessageKind::information);
    EXPECT_EQ(shown[0].caption, kNoDeviceCaption);
    EXPECT_EQ(shown[0].text, kNoDeviceText);
    EXPECT_EQ(counter.frames.load(), 0);
}

TEST_F(CaptureGraphTest, FailuresShowTheirTextCodeAndLibraryText) {
    struct Case {
        const char* devices;
        const char* source;
        const char* text;   // the start of the message
        const char* code;   // expected in the message; "" for texts without one
    };
    const Case cases[] = {
        {"320x240", "/dev/no-such-camera", "Unable to access video capture device!", ""},
        {"320x240=/no/such/picture.png", nullptr, "Couldn't add the capture filter to the graph!  hr=0x82030003",
         "hr=0x82030003"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        graph = std::make_unique<CaptureGraph>();
        shown.clear();
        EXPECT_TRUE(platform::failed(build(c.devices, 320, c.source)));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind, MessageKind::error);
        // rfind from position 0 only matches at the start, so this is a prefix test.
        EXPECT_EQ(shown[0].text.rfind(c.text, 0), 0u) << shown[0].text;
        // The library's own text comes in brackets after a blank line.
        EXPECT_NE(shown[0].text.find("\r\n\r\n("), std::string::npos) << "the library's text follows: " << shown[0].text;
        // Releasing must also work on a graph whose build failed.
        releaseGraph(*graph);
    }
}

TEST_F(CaptureGraphTest, NamedDeviceIsChosen) {
    // Neither camera offers width 320, so each would keep its own format, and a frame 160 wide can
    // only come from the second one.
    ASSERT_EQ(build("640x480;160x120", 320, "/dev/fake-camera-2"), platform::kOk);
    ASSERT_TRUE(framesArrive(1));
    EXPECT_EQ(counter.width.load(), 160);
}

TEST_F(CaptureGraphTest, StoppedGraphDeliversNothingUntilRunAgain) {
    ASSERT_EQ(build("320x240@30", 320), platform::kOk);
    ASSERT_TRUE(framesArrive());
    EXPECT_EQ(setPreviewRunning(*graph, false, Reporter{record, &shown}), platform::kOk);
    EXPECT_EQ(graph->previewState, kPreviewStopped);
    // Read as soon as the stop call returns, so that call must not come back while a frame can
    // still be delivered.
    const int stopped = counter.frames.load();
    // At 30 frames a second a graph still running would deliver about 9 frames in this time.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counter.frames.load(), stopped) << "no frame after the graph was stopped";
    EXPECT_EQ(setPreviewRunning(*graph, true, Reporter{record, &shown}), platform::kOk);
    EXPECT_EQ(graph->previewState, kPreviewRunning);
    EXPECT_TRUE(framesArrive()) << "frames again after restoring";
    // Asking for the state the graph is already in succeeds and shows no message.
    EXPECT_EQ(setPreviewRunning(*graph, true, Reporter{record, &shown}), platform::kOk) << "running already";
    EXPECT_TRUE(shown.empty());
}

TEST_F(CaptureGraphTest, NoFrameAfterRelease) {
    ASSERT_EQ(build("320x240@60", 320), platform::kOk);
    ASSERT_TRUE(framesArrive());
    releaseGraph(*graph);
    const int released = counter.frames.load();
    // About 18 frames would arrive in this time at 60 a second.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counter.frames.load(), released);
    EXPECT_EQ(graph->media, nullptr);
    // With media null there is nothing to start: the call reports success and no frame follows.
    EXPECT_EQ(setPreviewRunning(*graph, true, Reporter{record, &shown}), platform::kOk) << "nothing left to run";
    EXPECT_EQ(counter.frames.load(), released);
}

TEST_F(CaptureGraphTest, RegistrationFileExistsWhileTheGraphDoes) {
    ASSERT_EQ(build("320x240", 320), platform::kOk);
    // Kept in a local, because registration() returns an empty string after the release and the
    // file's removal is checked by this path.
    const std::string path = registration();
    const std::string folder = runtime->path() + "/facescan/";
    ASSERT_EQ(path.rfind(folder, 0), 0u) << path;
    const std::string name = path.substr(folder.size());
    unsigned address = 0, process = 0;
    // Stays empty when the name can't be parsed, so the comparison below then fails.
    char reformatted[64] = "";
    // Scanning alone would accept short or uppercase numbers. Writing the numbers out again and
    // comparing catches them: "abcd" scans, but comes back as "0000abcd".
    if (std::sscanf(name.c_str(), "FilterGraph %8x pid %8x", &address, &process) == 2)
        formatGraphName(reformatted, address, process);
    EXPECT_EQ(name, reformatted) << "FilterGraph, 8 lowercase hex digits, pid, 8 more";
    char pid[16];
    std::snprintf(pid, sizeof pid, "%08x", static_cast<unsigned>(getpid()));
    EXPECT_EQ(name.substr(name.size() - 8), pid);
    EXPECT_EQ(shelltest::readFile(path), "pid=" + std::to_string(getpid()) + "\n");
    // Only the owner may read, write or enter the folder (mode 0700).
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // main() points this variable at a temporary folder before GStreamer starts.
    const std::string dump = std::string(std::getenv("GST_DEBUG_DUMP_DOT_DIR")) + "/" + name + ".dot";
    platform::Failure failure{};
    EXPECT_TRUE(waitFor([&] {
        // Each poll drains the graph's messages, as nothing else in this test handles them while
        // it waits for the dump.
        drainGraphEvents(*graph, failure);
        return std::filesystem::exists(dump);
    })) << "a graph dump named like the registration once the graph plays";
    releaseGraph(*graph);
    EXPECT_FALSE(std::filesystem::exists(path)) << "removed at release";
    EXPECT_EQ(registration(), "");
}

// Without XDG_RUNTIME_DIR (su, sudo, a container) the registration goes to
// a private runtime folder in the temporary directory, and no box is shown.
TEST_F(CaptureGraphTest, WithoutARuntimeFolderTheTemporaryOneIsUsed) {
    shelltest::TempDir temporary("tmp");
    setenv("TMPDIR", temporary.path().c_str(), 1);
    // The folder name carries the user id, so users sharing one temporary directory don't collide.
    const std::string runtimeFolder = temporary.file("runtime-" + std::to_string(getuid()));
    // An unset, an empty and a relative value all count as having no runtime folder. The cast
    // gives the list a common element type, which nullptr beside string literals would not.
    for (const char* runtimeDir : {static_cast<const char*>(nullptr), "", "relative/run"}) {
        SCOPED_TRACE(runtimeDir == nullptr ? "unset" : runtimeDir);
        graph = std::make_unique<CaptureGraph>();
        shown.clear();
        if (runtimeDir == nullptr) unsetenv("XDG_RUNTIME_DIR");
        else setenv("XDG_RUNTIME_DIR", runtimeDir, 1);
        ASSERT_EQ(build("320x240", 320), platform::kOk);
        EXPECT_TRUE(shown.empty()) << shown[0].text;
        const std::string path = registration();
        EXPECT_EQ(path.rfind(runtimeFolder + "/facescan/FilterGraph ", 0), 0u) << path;
        EXPECT_EQ(std::filesystem::status(runtimeFolder).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        releaseGraph(*graph);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // The folder it names belongs to this test only, so later tests must not inherit the setting.
    unsetenv("TMPDIR");
}

// A runtime folder others could write into, or a link in its place, is a
// real failure: shown, and capture still starts.
TEST_F(CaptureGraphTest, FailedRegistrationIsShownAndCaptureStillStarts) {
    shelltest::TempDir temporary("tmp");
    const std::string runtimeFolder = temporary.file("runtime-" + std::to_string(getuid()));
    struct Case {
        const char* name;
        const char* runtimeDir;   // null: unset, the temporary one is used
        std::function<void()> prepare;
    };
    // The first case can't be created, because /proc takes no new folders. The other two leave
    // XDG_RUNTIME_DIR unset, so the prepared folder in the temporary directory is the one tried.
    const Case cases[] = {
        {"missing folder", "/proc/no-such-folder", [] {}},
        {"open to others", nullptr, [&] {
             // The permissions are set in a second step because the process umask would narrow
             // those given at creation.
             std::filesystem::create_directory(runtimeFolder);
             std::filesystem::permissions(runtimeFolder, std::filesystem::perms::all);
         }},
        {"a link", nullptr, [&] { std::filesystem::create_directory_symlink(temporary.path(), runtimeFolder); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left. For a link this removes the link itself and not the
        // folder it points to.
        std::filesystem::remove_all(runtimeFolder);
        c.prepare();
        setenv("TMPDIR", temporary.path().c_str(), 1);
        graph = std::make_unique<CaptureGraph>();
        shown.clear();
        if (c.runtimeDir == nullptr) unsetenv("XDG_RUNTIME_DIR");
        else setenv("XDG_RUNTIME_DIR", c.runtimeDir, 1);
        ASSERT_EQ(build("320x240", 320), platform::kOk);
        ASSERT_EQ(shown.size(), 1u);
        // The prefix ends within the code, so its last four digits are left open.
        EXPECT_EQ(shown[0].text.rfind("Failed to register filter graph with ROT!  hr=0x8400", 0), 0u) << shown[0].text;
        EXPECT_EQ(registration(), "");
        // Registration is optional: the build returned kOk, and frames must flow without it.
        EXPECT_TRUE(framesArrive());
        releaseGraph(*graph);
    }
    unsetenv("TMPDIR");
}

TEST_F(CaptureGraphTest, VideoFilePlaysScaledIntoTheCapacityAndEnds) {
    shelltest::TempDir files("video");
    const std::string video = files.file("clip.avi");
    ASSERT_TRUE(shelltest::writeVideoFile(video, 1280, 720, 8));
    // The device list is empty, so a file source must work with no camera present.
    ASSERT_EQ(build("", 320, video.c_str()), platform::kOk);
    platform::Failure failure{};
    StreamOutcome outcome = StreamOutcome::flowing;
    ASSERT_TRUE(waitFor([&] {
        // The outcome is kept outside the lambda, so the value that ended the wait can be checked
        // afterwards.
        outcome = drainGraphEvents(*graph, failure);
        return outcome != StreamOutcome::flowing;
    }));
    EXPECT_EQ(outcome, StreamOutcome::ended);
    // Exactly the number of frames written to the file, with none dropped or repeated.
    EXPECT_EQ(counter.frames.load(), 8);
    EXPECT_EQ(counter.width.load(), 640);
    EXPECT_EQ(counter.height.load(), 360);
    EXPECT_FALSE(platform::showsStillPicture(graph->media)) << "a video, even a short one";
}

// A PNG or JPEG file is one frame and then its end, told as a still picture
// so that the program keeps showing it.
TEST_F(CaptureGraphTest, StillImageFileIsOneFrameOfAStillPicture) {
    shelltest::TempDir files("still");
    const std::string picture = files.file("face.png");
    ASSERT_TRUE(shelltest::writePng(picture, shelltest::drawFace(800, 600)));
    ASSERT_EQ(build("", 320, picture.c_str()), platform::kOk);
    platform::Failure failure{};
    StreamOutcome outcome = StreamOutcome::flowing;
    ASSERT_TRUE(waitFor([&] {
        outcome = drainGraphEvents(*graph, failure);
        return outcome != StreamOutcome::flowing;
    })) << "a still image ends after its frame";
    EXPECT_EQ(outcome, StreamOutcome::ended) << failure.text;
    // The end of the stream has been reported by now, so the count is final.
    EXPECT_EQ(counter.frames.load(), 1);
    EXPECT_EQ(counter.width.load(), 640) << "fitted into the capacity, shape kept";
    EXPECT_EQ(counter.height.load(), 480);
    EXPECT_TRUE(platform::showsStillPicture(graph->media));
}

TEST_F(CaptureGraphTest, FileThatIsNoVideoFailsWithTheLibraryText) {
    shelltest::TempDir files("text");
    const std::string text = files.file("notes.txt");
    // Plain text that no video or picture decoder recognises.
    std::FILE* file = std::fopen(text.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("not a video at all\n", file);
    std::fclose(file);
    // The type is found only once the pipeline runs, so the failure arrives
    // as a message from the running pipeline.
    ASSERT_EQ(build("", 320, text.c_str()), platform::kOk);
    platform::Failure failure{};
    StreamOutcome outcome = StreamOutcome::flowing;
    ASSERT_TRUE(waitFor([&] {
        outcome = drainGraphEvents(*graph, failure);
        return outcome != StreamOutcome::flowing;
    }));
    EXPECT_EQ(outcome, StreamOutcome::failed);
    // The facility tells a stream error from the other kinds of failure, and the text must not be
    // empty because it is meant for the user.
    EXPECT_EQ(platform::facilityOf(failure.code), platform::kFacilityGstStream) << failure.text;
    EXPECT_NE(failure.text[0], '\0');
    EXPECT_EQ(counter.frames.load(), 0);
}

// Short values are padded with zeros to eight digits, so 0xabcd becomes 0000abcd. The name keeps
// one length, which lets the registration test take the process id from its last 8 characters.
TEST(GraphNameTest, AddressAndProcessAsEightHexDigits) {
    char name[64];
    formatGraphName(name, 0xabcdu, 0x42u);
    EXPECT_STREQ(name, "FilterGraph 0000abcd pid 00000042");
    formatGraphName(name, 0xdeadbeefu, 0x7fffffffu);
    EXPECT_STREQ(name, "FilterGraph deadbeef pid 7fffffff");
}

} // namespace
} // namespace facescan::shell

// The environment has to be complete before gst_init, which reads it, and the fake cameras can
// only be registered after it.
int main(int argc, char** argv) {
    // Only the in-process fake cameras, whatever the machine has.
    unsetenv("GST_PLUGIN_PATH");
    // A registry file of its own keeps the test's plugin cache apart from the user's.
    setenv("GST_REGISTRY", FACESCAN_TEST_REGISTRY, 1);
    // No cameras until a test describes some through build().
    setenv("FACESCAN_FAKE_DEVICES", "", 1);
    // GStreamer reads its dump folder once, at initialisation.
    facescan::shelltest::TempDir dumps("dumps");
    setenv("GST_DEBUG_DUMP_DOT_DIR", dumps.path().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    gst_init(&argc, &argv);
#ifdef __SANITIZE_THREAD__
    // GLib hands an idle pooled thread its next streaming task through locks
    // the race checker cannot see; with no idle threads kept, every graph
    // streams on threads it started itself.
    g_thread_pool_set_max_unused_threads(0);
#endif
    // Without the provider the camera tests could find no device, so the program stops before
    // running any.
    if (!facescan::platform::registerFakeDeviceProvider(nullptr)) {
        std::fprintf(stderr, "the fake camera provider could not be registered\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
