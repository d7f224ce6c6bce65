// A deliberate data race between the streaming thread, inside the frame
// handler, and the main thread.  The ThreadSanitizer build must report it
// with the suppressions that the live programs run under: they would
// otherwise be hiding races in our own code that GStreamer calls.
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/gstreamer_sdl/fake_device.h"
#include "shell/capture_graph.h"

namespace {

// Written by the streaming thread and read by the main thread, unguarded on purpose.
int racyFrameCount = 0;

__attribute__((noinline)) void racyFrameHandler(void*, const facescan::platform::VideoFrame&) {
    racyFrameCount = racyFrameCount + 1;
}

void printShown(void*, facescan::shell::MessageKind, const char*, const char* text) {
    std::fprintf(stderr, "tsan_canary: %s\n", text);
}

} // namespace

int main(int argc, char** argv) {
    unsetenv("GST_PLUGIN_PATH");
    setenv("FACESCAN_FAKE_DEVICES", "160x120@30:BGR", 1);
    gst_init(&argc, &argv);
    if (!facescan::platform::registerFakeDeviceProvider(nullptr)) return 2;
    static facescan::shell::CaptureGraph graph;
    facescan::shell::CaptureSettings settings{};
    settings.captureWidth = 160;
    settings.capacityWidth = 640;
    settings.capacityHeight = 480;
    settings.frameHandler = racyFrameHandler;
    if (facescan::platform::failed(
            facescan::shell::buildCaptureGraph(graph, settings, facescan::shell::Reporter{printShown, nullptr})))
        return 2;
    int seen = 0;
    for (int i = 0; i < 200 && seen < 10; ++i) {
        seen = racyFrameCount;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    facescan::shell::releaseGraph(graph);
    std::printf("tsan_canary: %d frames seen\n", seen);
    return seen > 0 ? 0 : 2;
}
