#include "shell/capture_graph.h"

#include <unistd.h>

#include <cstdio>

#include "platform/registration.h"
#include "shell/capability_choice.h"
#include "shell/error_texts.h"

namespace facescan::shell {

using platform::Failure;
using platform::ResultCode;

namespace {

constexpr ResultCode kNoDevice = platform::makeResult(platform::kFacilityLayer, platform::kNoDeviceElement);

struct OpenedSource {
    _GstElement* element;
    bool isDevice;
    bool hasCapabilities;
};

// Opens the camera named by name, or the first one, and reads what it offers.
ResultCode openFirstCaptureDevice(CaptureGraph& graph, const char* name, OpenedSource& opened,
                                  const Reporter& reporter) {
    Failure failure{};
    platform::DeviceList devices{};
    ResultCode code = platform::createDeviceMonitor(devices, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kSystemEnumeratorText, code);
        platform::releaseDeviceList(devices);
        return code;
    }
    code = platform::listVideoSources(devices, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kClassEnumeratorText, code);
        platform::releaseDeviceList(devices);
        return code;
    }
    if (name == nullptr && platform::deviceCount(devices) == 0) {
        showInformation(reporter, kNoDeviceCaption, kNoDeviceText);
        platform::releaseDeviceList(devices);
        return kNoDevice;
    }
    _GstDevice* device = name != nullptr ? platform::findDevice(devices, name) : platform::deviceAt(devices, 0);
    if (device == nullptr) {
        platform::setFailure(failure, platform::makeResult(platform::kFacilityLayer, platform::kBadSource),
                             "\"%s\" is neither a file, a URI nor the name or path of a capture device", name);
        showError(reporter, &failure, "%s", kDeviceAccessText);
        platform::releaseDeviceList(devices);
        return failure.code;
    }
    opened.hasCapabilities = platform::readCapabilities(device, graph.capabilities);
    code = platform::createDeviceSource(device, &opened.element, failure);
    if (platform::failed(code)) showError(reporter, &failure, kBindMonikerText, code);
    platform::releaseDeviceList(devices);
    opened.isDevice = true;
    return code;
}

ResultCode openSource(CaptureGraph& graph, const CaptureSettings& settings, OpenedSource& opened,
                      const Reporter& reporter) {
    if (settings.source != nullptr) {
        const platform::SourceKind kind = platform::classifySource(settings.source);
        if (kind != platform::SourceKind::device) {
            Failure failure{};
            const ResultCode code = platform::createUriSource(settings.source, kind, &opened.element, failure);
            if (platform::failed(code)) showError(reporter, &failure, kBindMonikerText, code);
            return code;
        }
    }
    return openFirstCaptureDevice(graph, settings.source, opened, reporter);
}

} // namespace

void formatGraphName(char (&name)[64], uint32_t graphAddress, uint32_t processId) {
    std::snprintf(name, sizeof name, "FilterGraph %08x pid %08x", graphAddress, processId);
}

ResultCode buildCaptureGraph(CaptureGraph& graph, const CaptureSettings& settings, const Reporter& reporter) {
    Failure failure{};
    graph.chosenCapability = -1;
    graph.capabilities.count = 0;
    graph.registration[0] = '\0';
    graph.previewState = kPreviewStopped;

    ResultCode code = platform::createGraph(graph.media, settings.eventNotice, settings.noticeContext, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kVideoInterfacesText, code);
        return code;
    }
    code = platform::addConverters(graph.media, settings.capacityWidth, settings.capacityHeight, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kCaptureGraphText, code);
        return code;
    }
    OpenedSource opened{};
    code = openSource(graph, settings, opened, reporter);
    if (platform::failed(code)) return code;
    code = platform::addSource(graph.media, opened.element, opened.isDevice, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kAddCaptureFilterText, code);
        return code;
    }
    if (opened.isDevice && opened.hasCapabilities)
        graph.chosenCapability = chooseCapability(graph.capabilities, settings.captureWidth);
    code = platform::addGrabber(graph.media, settings.frameHandler, settings.handlerContext, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kSampleGrabberText, code);
        return code;
    }
    const platform::VideoCapability* chosen =
        graph.chosenCapability >= 0 ? &graph.capabilities.entries[graph.chosenCapability] : nullptr;
    code = platform::renderStream(graph.media, chosen, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kRenderStreamText, code);
        return code;
    }
    if (settings.attachVideoWindow != nullptr) {
        code = settings.attachVideoWindow(settings.windowContext, failure);
        if (platform::failed(code)) {
            showError(reporter, &failure, kVideoWindowText, code);
            return code;
        }
    }
    char name[64];
    formatGraphName(name, platform::graphAddress(graph.media), static_cast<uint32_t>(getpid()));
    platform::nameGraph(graph.media, name);
    code = platform::registerGraph(name, graph.registration, sizeof graph.registration, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kRegisterRotText, code);
        graph.registration[0] = '\0';
    }
    code = platform::runGraph(graph.media, failure);
    if (platform::failed(code)) {
        showError(reporter, &failure, kRunGraphText, code);
        return code;
    }
    graph.previewState = kPreviewRunning;
    return platform::kOk;
}

ResultCode setPreviewRunning(CaptureGraph& graph, bool run, const Reporter& reporter) {
    if (graph.media.pipeline == nullptr) return platform::kOk;
    Failure failure{};
    if (run) {
        if (graph.previewState == kPreviewRunning) return platform::kOk;
        graph.previewState = kPreviewRunning;
        const ResultCode code = platform::runGraph(graph.media, failure);
        if (platform::failed(code)) showError(reporter, &failure, kRunGraphText, code);
        return code;
    }
    graph.previewState = kPreviewStopped;
    return platform::stopGraph(graph.media, failure);
}

StreamOutcome drainGraphEvents(CaptureGraph& graph, Failure& failure) {
    StreamOutcome outcome = StreamOutcome::flowing;
    platform::GraphEvent event{};
    while (platform::takeGraphEvent(graph.media, event)) {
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

void releaseGraph(CaptureGraph& graph) {
    if (graph.media.pipeline != nullptr) {
        Failure ignored{};
        platform::stopGraph(graph.media, ignored);
    }
    graph.previewState = kPreviewStopped;
    platform::stopGraphNotices(graph.media);
    platform::unregisterGraph(graph.registration);
    platform::releaseMediaGraph(graph.media);
}

} // namespace facescan::shell
