/*
 * Assembles one video pipeline through the platform layer, starts and stops it, reads its queued
 * events and takes it down. The build runs in a fixed order: graph, converters, source, grabber,
 * rendering, window, registration, start. It returns at the first failing step except registration
 * and leaves the partial graph in place, so the caller has to call releaseGraph after a failure as
 * well. Two fields carry the state between calls: a null media pointer means there is no pipeline
 * to act on, and previewState decides whether a release must stop it first.
 */
#include "shell/capture_graph.h"

#include <cstdio>

#include "shell/capability_choice.h"
#include "shell/error_texts.h"

namespace facescan::shell {

using platform::Failure;
using platform::ResultCode;

namespace {

// Returned for an empty device list when no name was given, after an information message in place
// of an error.
constexpr ResultCode kNoDevice = platform::makeResult(platform::kFacilityLayer, platform::kNoDeviceElement);

// Carries the opened source to the build; isDevice stays false for files and URIs, so no
// capabilities are read for them.
struct OpenedSource {
    platform::Source* source;
    bool isDevice;
};

// The camera named by name, or the first one, from the list; null when
// there is none of that name or it cannot be accessed, which is shown.
platform::Device* chooseDevice(const platform::DeviceList& devices, const char* name, const Reporter& reporter) {
    platform::Device* device = name != nullptr ? platform::findDevice(devices, name) : platform::deviceAt(devices, 0);
    if (device != nullptr) return device;
    // The caller has already dealt with an empty list, so a null here without a name means the
    // first entry could not be had.
    if (name == nullptr) {
        showError(reporter, nullptr, "%s", kDeviceAccessText);
        return nullptr;
    }
    Failure failure{};
    const char* what = platform::showsFilesAndUris() ? "neither a file, a URI nor the name or path of a capture device"
                                                      : "not the name of a capture device";
    // No platform call has filled in a failure at this point, so one is made here to name the
    // rejected text; "cam9", for instance, is quoted at the start of the message.
    platform::setFailure(failure, platform::makeResult(platform::kFacilityLayer, platform::kBadSource), "\"%s\" is %s",
                         name, what);
    showError(reporter, &failure, "%s", kDeviceAccessText);
    return nullptr;
}

// Opens the camera named by name, or the first one.
ResultCode openFirstCaptureDevice(const char* name, OpenedSource& opened, const Reporter& reporter) {
    Failure failure{};
    // This function owns the list and releases it on each way out, even after a failed creation.
    // The chosen device is used only before that release.
    platform::DeviceList* devices = nullptr;
    ResultCode code = platform::createDeviceMonitor(devices, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kSystemEnumeratorText, failure.code);
        platform::releaseDeviceList(devices);
        return code;
    }
    code = platform::listVideoSources(*devices, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kClassEnumeratorText, failure.code);
        platform::releaseDeviceList(devices);
        return code;
    }
    // A name given against an empty list does not stop here: chooseDevice then reports that name
    // as unknown.
    if (name == nullptr && platform::deviceCount(*devices) == 0) {
        showInformation(reporter, kNoDeviceCaption, kNoDeviceText);
        platform::releaseDeviceList(devices);
        return kNoDevice;
    }
    platform::Device* device = chooseDevice(*devices, name, reporter);
    if (device == nullptr) {
        platform::releaseDeviceList(devices);
        return platform::makeResult(platform::kFacilityLayer, platform::kBadSource);
    }
    code = platform::createDeviceSource(*device, opened.source, failure);
    if (platform::failed(code)) showError(reporter, &failure, kBindMonikerText, failure.code);
    platform::releaseDeviceList(devices);
    // Set after a failure too, without effect, because the build returns on the code before
    // reading the flag.
    opened.isDevice = true;
    return code;
}

ResultCode openSource(const CaptureSettings& settings, OpenedSource& opened, const Reporter& reporter) {
    if (settings.source != nullptr) {
        const platform::SourceKind kind = platform::classifySource(settings.source);
        // Text classified as a device falls through to the lookup by name, where a null source
        // also ends up and selects the first camera.
        if (kind != platform::SourceKind::device) {
            Failure failure{};
            const ResultCode code = platform::createUriSource(settings.source, kind, opened.source, failure);
            if (platform::failed(code)) showError(reporter, &failure, kBindMonikerText, failure.code);
            return code;
        }
    }
    return openFirstCaptureDevice(settings.source, opened, reporter);
}

// Gives the graph its window, where it has one; the build's first failing
// step, shown, else kOk.
ResultCode attachWindow(CaptureGraph& graph, const CaptureSettings& settings, const Reporter& reporter) {
    // Having no window counts as success, so the build goes on without attaching the video.
    if (settings.window == nullptr) return platform::kOk;
    Failure failure{};
    const ResultCode code = platform::attachVideo(*settings.window, *graph.media, settings.capacityWidth,
                                                  settings.capacityHeight, failure);
    if (platform::failed(code)) showError(reporter, &failure, kVideoWindowText, failure.code);
    return code;
}

// The registration is the one failure after which capture still starts.
void registerForOutsideTools(CaptureGraph& graph, const Reporter& reporter) {
    char name[64];
    formatGraphName(name, platform::graphAddress(*graph.media), platform::processId());
    Failure failure{};
    const ResultCode code = platform::registerGraph(*graph.media, name, failure);
    if (platform::failed(code)) showError(reporter, &failure, kRegisterRotText, failure.code);
}

} // namespace

// Both numbers are zero-padded to eight hex digits: address 0x1a2b3c and process 4660 give
// "FilterGraph 001a2b3c pid 00001234". That is 33 characters, well within the buffer.
void formatGraphName(char (&name)[64], uint32_t graphAddress, uint32_t processId) {
    std::snprintf(name, sizeof name, "FilterGraph %08x pid %08x", graphAddress, processId);
}

// Every step's failure is shown with its text and ends the build; what was
// built stays for releaseGraph.
ResultCode buildCaptureGraph(CaptureGraph& graph, const CaptureSettings& settings, const Reporter& reporter) {
    Failure failure{};
    // Reset before the first step that can fail, so a build that breaks off leaves the graph
    // marked stopped with no capability chosen.
    graph.chosenCapability = -1;
    graph.capabilities.count = 0;
    graph.previewState = kPreviewStopped;

    const platform::GraphSetup setup{settings.eventNotice, settings.noticeContext, settings.window};
    ResultCode code = platform::createGraph(graph.media, setup, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kVideoInterfacesText, failure.code);
        return code;
    }
    code = platform::addConverters(*graph.media, settings.capacityWidth, settings.capacityHeight, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kCaptureGraphText, failure.code);
        return code;
    }
    OpenedSource opened{};
    code = openSource(settings, opened, reporter);
    if (platform::failed(code)) return code;
    code = platform::addSource(*graph.media, opened.source, opened.isDevice, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kAddCaptureFilterText, failure.code);
        return code;
    }
    // If the read fails or no width matches, the index stays -1 and rendering gets a null
    // capability. With 640 asked for and widths 320, 640, 640 listed, the index becomes 1.
    if (opened.isDevice && platform::readCapabilities(*graph.media, graph.capabilities))
        graph.chosenCapability = chooseCapability(graph.capabilities, settings.captureWidth);
    code = platform::addGrabber(*graph.media, settings.frameHandler, settings.handlerContext, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kSampleGrabberText, failure.code);
        return code;
    }
    // Points into the graph's own list, so that list must not change before renderStream returns.
    const platform::VideoCapability* chosen =
        graph.chosenCapability >= 0 ? &graph.capabilities.entries[graph.chosenCapability] : nullptr;
    code = platform::renderStream(*graph.media, chosen, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kRenderStreamText, failure.code);
        return code;
    }
    code = attachWindow(graph, settings, reporter);
    if (platform::failed(code)) return code;
    registerForOutsideTools(graph, reporter);
    code = platform::runGraph(*graph.media, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kRunGraphText, failure.code);
        return code;
    }
    // Set only once the start has succeeded; after a failed one, releaseGraph skips the stop and
    // goes straight to the release.
    graph.previewState = kPreviewRunning;
    return platform::kOk;
}

ResultCode setPreviewRunning(CaptureGraph& graph, bool run, const Reporter& reporter) {
    if (graph.media == nullptr) return platform::kOk;
    Failure failure{};
    if (run) {
        if (graph.previewState == kPreviewRunning) return platform::kOk;
        // Marked running before the attempt, so after a failed restart further run requests return
        // at once and do not repeat the error; a stop followed by a run tries again.
        graph.previewState = kPreviewRunning;
        const ResultCode code = platform::runGraph(*graph.media, failure);
        if (platform::failed(code)) showError(reporter, &failure, kRunGraphText, failure.code);
        return code;
    }
    // A stop is passed on even when already stopped, and its failure is only returned, not shown.
    graph.previewState = kPreviewStopped;
    return platform::stopGraph(*graph.media, failure);
}

StreamOutcome drainGraphEvents(CaptureGraph& graph, Failure& failure) {
    StreamOutcome outcome = StreamOutcome::flowing;
    platform::GraphEvent event{};
    if (graph.media == nullptr) return outcome;
    // Empties the whole queue even after an error. The first error wins and overrides an earlier
    // end of stream, while later errors are dropped: end, error A, error B yields failed with A's
    // details. The caller's failure is written only in that case.
    while (platform::takeGraphEvent(*graph.media, event)) {
        if (event.kind == platform::GraphEventKind::error && outcome != StreamOutcome::failed) {
            outcome = StreamOutcome::failed;
            failure = event.failure;
        } else if (event.kind == platform::GraphEventKind::endOfStream && outcome == StreamOutcome::flowing) {
            outcome = StreamOutcome::ended;
        } else if (event.kind == platform::GraphEventKind::warning) {
            std::fprintf(stderr, "warning from the video source: %s\n", event.failure.text);
        }
    }
    return outcome;
}

// A graph that is stopped already is not stopped again: DirectShow would
// pause it first, which starts the camera again.
void releaseGraph(CaptureGraph& graph) {
    // Read before the state is overwritten, since the stop further down depends on the old value.
    const bool running = graph.previewState == kPreviewRunning;
    graph.previewState = kPreviewStopped;
    if (graph.media == nullptr) return;
    Failure ignored{};
    if (running) platform::stopGraph(*graph.media, ignored);
    // Notices are ended while the graph still exists, ahead of its release.
    platform::stopGraphNotices(*graph.media);
    platform::releaseMediaGraph(graph.media);
}

} // namespace facescan::shell
