// The capture graph: the first camera (or a chosen source) asked for the
// build's capture width, every frame through the frame callback, the
// pipeline's registration for outside tools, running only while the window
// is not minimised, and its orderly release.
#pragma once

#include <cstdint>

#include "platform/display.h"
#include "platform/media.h"
#include "shell/show_error.h"

namespace facescan::shell {

constexpr int32_t kPreviewStopped = 0;
constexpr int32_t kPreviewRunning = 2;

struct CaptureSettings {
    int32_t captureWidth;            // the build's width: 160 or 320
    const char* source;              // --source, null for the first camera
    int32_t capacityWidth;           // largest frame the detector takes
    int32_t capacityHeight;
    platform::FrameHandler frameHandler;
    void* handlerContext;
    platform::Notice eventNotice;    // the graph has events
    void* noticeContext;
    platform::Window* window;        // shows the video and gets the graph's events; null where there is none
};

struct CaptureGraph {
    platform::MediaGraph* media;             // null before the build and after the release
    platform::CapabilityList capabilities;   // the device's, while the graph is built
    int32_t chosenCapability;                // index into capabilities, -1 for the device's own format
    int32_t previewState;
};

// Builds and runs the graph.  Every failure is shown through reporter and
// ends the build with its code; the registration is the one failure after
// which capture still starts.  Whatever was built stays for releaseGraph.
platform::ResultCode buildCaptureGraph(CaptureGraph& graph, const CaptureSettings& settings,
                                       const Reporter& reporter);

// Runs the graph when run is true and it is stopped, stops it when run is
// false.  Does nothing without a graph.
platform::ResultCode setPreviewRunning(CaptureGraph& graph, bool run, const Reporter& reporter);

enum class StreamOutcome { flowing, ended, failed };

// Takes and frees every waiting message of the graph; tells whether the
// source ended or failed, with the first failure in failure.
StreamOutcome drainGraphEvents(CaptureGraph& graph, platform::Failure& failure);

// Stops the graph if it runs, turns its notices off, removes its
// registration and releases it; no frame reaches the handler after this
// returns.
void releaseGraph(CaptureGraph& graph);

// "FilterGraph %08x pid %08x" of a graph address and a process id.
void formatGraphName(char (&name)[64], uint32_t graphAddress, uint32_t processId);

} // namespace facescan::shell
