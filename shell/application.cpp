#include "shell/application.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "detector/process_frame.h"
#include "detector/second_phase.h"
#include "detector/worker_pool.h"
#include "model/diagnostics.h"
#include "model/model_check.h"
#include "model/model_loader.h"
#include "platform/display.h"
#include "platform/media.h"
#include "shell/capture_graph.h"
#include "shell/error_texts.h"
#include "shell/frame_callback.h"
#include "shell/frame_exchange.h"
#include "shell/model_file.h"
#include "shell/show_error.h"
#include "shell/title.h"
#include "shell/wheel.h"

namespace facescan::shell {
namespace {

using platform::Failure;

struct Options {
    std::string source;
    std::string model;
    int threads = 1;
    int phases = 1;
};

// The program's one state.  Static, so the detector state starts all zero
// as the model loader requires.
struct Shell {
    const char* programName;
    int32_t captureWidth;
    std::string installedModel;
    DetectorState detector;
    std::unique_ptr<WorkerPool> workers;  // shares each frame's candidate stages; none by default
    SecondPhase secondPhase;              // buffers of --phases 2
    FrameCallback callback;
    std::atomic<int32_t> userBias;
    FrameExchange exchange;
    FrameDelivery delivery;
    std::atomic<bool> graphNoticePending;
    CaptureGraph graph;
    platform::Window* window;
    int32_t titleTimer;
    bool videoFailed;        // the source failed: the window shows black
    bool presentFailed;      // a drawing failure has been shown once
    int32_t reportedRefusal;
    int32_t reportedOversize;
    uint32_t lastArrived;    // frames arrived at the previous title tick
    int32_t quietTicks;      // title ticks in a row without a frame while capture runs
    bool stallReported;
};

// Title ticks without a frame after which a running source counts as stalled.
constexpr int32_t kStallTicks = 6;

Shell theShell;

// Every message goes to the error stream, one line break for each "\r\n",
// and into a box as it is written.
void programSink(void* context, MessageKind kind, const char* caption, const char* text) {
    Shell& shell = *static_cast<Shell*>(context);
    char streamed[kMessageCapacity];
    std::snprintf(streamed, sizeof streamed, "%s", text);
    platform::useLinuxLineBreaks(streamed);
    std::fprintf(stderr, "%s: %s\n", shell.programName, streamed);
    std::fflush(stderr);
    const bool information = kind == MessageKind::information;
    platform::showMessageBox(information ? platform::BoxKind::information : platform::BoxKind::error, caption, text,
                             information ? shell.window : nullptr);
}

void noticeGraphEvents(void* context) {
    Shell& shell = *static_cast<Shell*>(context);
    if (!shell.graphNoticePending.exchange(true, std::memory_order_relaxed))
        platform::postEvent(platform::EventKind::graphNotice);
}

void noticeFrame() { platform::postEvent(platform::EventKind::frameReady); }

// The exit code when the program ends here (help shown, bad arguments), -1
// when it goes on with options filled in.
int parseOptions(int argc, char** argv, const ProgramSettings& settings, Options& options) {
    CLI::App app{std::string(settings.programName) + ": live face detection on a camera picture, in a window; "
                 "the camera is asked for frames " + std::to_string(settings.captureWidth) + " pixels wide"};
    app.add_option("--source", options.source,
                   platform::showsFilesAndUris()
                       ? "camera (its name or device path), video file, still image or URI to show instead of the "
                         "first camera"
                       : "camera (its name) to show instead of the first camera");
    app.add_option("--model", options.model, std::string("model file (default: ") + settings.modelLookupText + ")");
    app.add_option("--threads", options.threads,
                   "threads sharing each frame's candidate stages (default 1: one core keeps up with the camera)")
        ->check(CLI::Range(1, 16));
    app.add_option("--phases", options.phases,
                   "2: search each frame a second time shrunk by 0.866, between the pyramid's levels, for faces "
                   "that fall between them (about twice the work); default 1")
        ->check(CLI::Range(1, 2));
    app.set_version_flag("--version", std::string(settings.programName) + " " FACESCAN_VERSION);
    app.footer("The mouse wheel moves the detector's last-stage bias, shown as b= in the title.\n"
               "Exit codes: 0 the window was closed (also when capture could not start, which is shown first), "
               "1 the media framework, the display or the window could not be set up, 2 bad arguments, 3 the "
               "model file is damaged or cannot be read.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? kShellExitOk : kShellExitUsage;
    }
    return -1;
}

// With no model file at all the detector runs on an empty cascade, as it
// is meant to, and the loader says so.  A file that is there but is not a
// regular file, or is damaged, is refused: its detections would be wrong
// with nothing on the screen to tell why.
bool loadDetector(Shell& shell, const Options& options) {
    const std::string& installed = shell.installedModel;
    std::string path = chooseModelFile(options.model, installed, regularFileExists);
    if (path.empty()) {
        const std::string elsewhere = installed.empty() ? "" : " and none is installed at " + installed;
        std::fprintf(stderr, "%s: no model file: \"%s\" is not in the working directory%s; give one with --model FILE\n",
                     shell.programName, kModelFileName, elsewhere.c_str());
        if (!loadModel(shell.detector, kModelFileName, kDefaultCapacityWidth, kDefaultCapacityHeight))
            std::fprintf(stderr, "%s: the detector could not be set up; frames are shown without detection\n",
                         shell.programName);
    } else {
        const std::string problem = modelFileProblem(path);
        if (!problem.empty()) {
            std::fprintf(stderr, "%s: cannot use the model %s: %s\n", shell.programName, printableText(path).c_str(),
                         problem.c_str());
            return false;
        }
        const ModelLoad load = loadModelQuietly(shell.detector, path, kDefaultCapacityWidth, kDefaultCapacityHeight);
        printModelDiagnostics(stderr, shell.programName, path, load.lines);
        if (load.damage > 0) {
            std::fprintf(stderr, "%s: cannot use the model %s: %s\n", shell.programName, printableText(path).c_str(),
                         damagedModelText(load).c_str());
            releaseModel(shell.detector);
            return false;
        }
        if (!load.allocated)
            std::fprintf(stderr, "%s: the detector could not be set up; frames are shown without detection\n",
                         shell.programName);
    }
    std::fflush(stderr);
    if (options.threads > 1) {
        shell.workers = std::make_unique<WorkerPool>(options.threads);
        shell.detector.workers = shell.workers.get();
    }
    if (options.phases > 1 && isLoaded(shell.detector)) {
        if (allocateSecondPhase(shell.secondPhase, shell.detector)) shell.detector.secondPhase = &shell.secondPhase;
        else std::fprintf(stderr, "%s: no memory for the second phase; frames are searched once\n", shell.programName);
        std::fflush(stderr);
    }
    return true;
}

void presentCurrent(Shell& shell, const Reporter& reporter) {
    const FrameExchange& exchange = shell.exchange;
    const int32_t front = exchange.front;
    const bool haveFrame = !shell.videoFailed && exchange.widths[front] > 0;
    if (shell.window == nullptr) return;
    Failure failure{};
    const platform::ResultCode code =
        platform::presentFrame(*shell.window, haveFrame ? exchange.buffers[front] : nullptr,
                               exchange.widths[front], exchange.heights[front], failure);
    if (platform::failed(code) && !shell.presentFailed) {
        shell.presentFailed = true;
        showError(reporter, &failure, kPresentText, failure.code);
    }
}

void updateTitle(Shell& shell) {
    const FrameCallback& callback = shell.callback;
    char title[kTitleCapacity];
    formatTitle(title, callback.framesPerSecond.load(std::memory_order_relaxed),
                callback.width.load(std::memory_order_relaxed), callback.height.load(std::memory_order_relaxed),
                callback.candidateFigure.load(std::memory_order_relaxed),
                shell.userBias.load(std::memory_order_relaxed));
    if (shell.window != nullptr) platform::setWindowTitle(*shell.window, title);
}

// Frames the detector refused or that did not fit are shown unprocessed or
// dropped; each kind of problem is reported once, not once a frame.
void reportFrameProblems(Shell& shell) {
    const int32_t refusal = shell.callback.refusal.load(std::memory_order_relaxed);
    if (refusal != static_cast<int32_t>(FrameStatus::ok) && refusal != shell.reportedRefusal) {
        shell.reportedRefusal = refusal;
        std::fprintf(stderr, "%s: the detector refused a frame: %s\n", shell.programName,
                     frameStatusText(static_cast<FrameStatus>(refusal)));
    }
    const int32_t oversize = shell.delivery.oversizeFrames.load(std::memory_order_relaxed);
    if (oversize > 0 && shell.reportedOversize == 0) {
        shell.reportedOversize = oversize;
        std::fprintf(stderr, "%s: frames larger than %d x %d were dropped\n", shell.programName,
                     shell.exchange.capacityWidth, shell.exchange.capacityHeight);
    }
    std::fflush(stderr);
}

// A source that stops delivering without a message (a camera that hangs)
// would leave a frozen picture; it is told once, and again when frames
// come back.  A stopped capture (minimised, ended) is not a stall.
void watchForStall(Shell& shell) {
    const uint32_t arrived = shell.delivery.arrivedFrames.load(std::memory_order_relaxed);
    const bool running = shell.graph.media != nullptr && shell.graph.previewState == kPreviewRunning;
    if (!running || arrived != shell.lastArrived) {
        if (running && shell.stallReported) {
            std::fprintf(stderr, "%s: frames arrive again from the video source\n", shell.programName);
            std::fflush(stderr);
        }
        shell.lastArrived = arrived;
        shell.quietTicks = 0;
        shell.stallReported = false;
        return;
    }
    if (++shell.quietTicks == kStallTicks) {
        shell.stallReported = true;
        std::fprintf(stderr, "%s: the video source has delivered no frame for %u ms; the picture is not live\n",
                     shell.programName, static_cast<unsigned>(kStallTicks * kTitlePeriodMs));
        std::fflush(stderr);
    }
}

// Ends the video after the source stopped: the pipeline goes and the
// window stays until it is closed, showing the last frame, or black after
// a failure, whose last frame may be a broken one.
void stopVideo(Shell& shell, bool failed, const Reporter& reporter) {
    releaseGraph(shell.graph);
    shell.videoFailed = failed;
    // No frame comes after the release; the newest finished one may not
    // have been taken yet.
    takeFront(shell.exchange);
    presentCurrent(shell, reporter);
}

void handleGraphEvents(Shell& shell, const Reporter& reporter) {
    shell.graphNoticePending.store(false, std::memory_order_relaxed);
    Failure failure{};
    switch (drainGraphEvents(shell.graph, failure)) {
    case StreamOutcome::failed:
        stopVideo(shell, true, reporter);
        showError(reporter, &failure, kStreamErrorText, failure.code);
        break;
    case StreamOutcome::ended: {
        // A still picture ends once its one frame is shown; it stays in the
        // window with its detections, and that is no end to be told.
        const bool still = platform::showsStillPicture(shell.graph.media);
        stopVideo(shell, false, reporter);
        if (!still) showInformation(reporter, kStreamEndedCaption, kStreamEndedText);
        break;
    }
    case StreamOutcome::flowing:
        break;
    }
}

// Closing hides the window at once, then releases the graph so that no
// frame reaches the callback during the shutdown, then destroys the window.
void closeWindow(Shell& shell) {
    if (shell.window != nullptr) platform::hideWindow(*shell.window);
    releaseGraph(shell.graph);
    platform::destroyWindow(shell.window);
}

void runMessageLoop(Shell& shell, const Reporter& reporter) {
    platform::Event event{};
    while (shell.window != nullptr && platform::waitEvent(event)) {
        switch (event.kind) {
        case platform::EventKind::quit:
        case platform::EventKind::close:
            closeWindow(shell);
            break;
        case platform::EventKind::windowChanged:
            setPreviewRunning(shell.graph, !platform::windowMinimised(*shell.window), reporter);
            break;
        case platform::EventKind::resized:
        case platform::EventKind::exposed:
            presentCurrent(shell, reporter);
            break;
        case platform::EventKind::wheel:
            applyWheel(shell.userBias, wheelDelta(event.wheelY, event.wheelFlipped));
            break;
        case platform::EventKind::titleTimer:
            updateTitle(shell);
            reportFrameProblems(shell);
            watchForStall(shell);
            // The pipeline's notice comes just before its message is queued,
            // so a message can miss the drain its notice caused; the tick
            // collects it.
            handleGraphEvents(shell, reporter);
            break;
        case platform::EventKind::graphNotice:
            handleGraphEvents(shell, reporter);
            break;
        case platform::EventKind::frameReady:
            shell.delivery.noticePending.store(false, std::memory_order_relaxed);
            if (takeFront(shell.exchange)) presentCurrent(shell, reporter);
            break;
        case platform::EventKind::none:
        case platform::EventKind::other:
            break;
        }
    }
    if (shell.window != nullptr) closeWindow(shell);
}

void releaseStart(Shell& shell) {
    platform::stopWatchingQuitSignals();
    releaseFrameExchange(shell.exchange);
    releaseModel(shell.detector);
    shell.detector.workers = nullptr;
    shell.workers.reset();
    releaseSecondPhase(shell.secondPhase);
}

// Failed set-up steps of the platform are shown with the platform's text;
// without one the program ends as after a normal run.
int setupFailed(const Reporter& reporter, const char* text, const Failure& failure) {
    if (text == nullptr) return kShellExitOk;
    showError(reporter, &failure, text, failure.code);
    return kShellExitSetup;
}

// The media framework, the display, the shell's events and the window, in
// this order; on a failure what was set up is closed again.  The exit code
// when the program ends here, -1 when it goes on.
int startPlatform(Shell& shell, const Reporter& reporter) {
    const platform::SetupTexts& texts = platform::setupTexts();
    Failure failure{};
    if (platform::failed(platform::initMedia(failure))) return setupFailed(reporter, texts.media, failure);
    if (platform::failed(platform::initDisplay(failure))) {
        const int code = setupFailed(reporter, texts.display, failure);
        platform::shutdownMedia();
        return code;
    }
    platform::ResultCode code = platform::registerShellEvents(failure);
    if (!platform::failed(code))
        code = platform::createWindow(shell.window, kInitialTitle, kWindowWidth, kWindowHeight, failure);
    if (platform::failed(code)) {
        const int exitCode = setupFailed(reporter, texts.window, failure);
        platform::closeDisplay();
        platform::shutdownMedia();
        return exitCode;
    }
    code = platform::startTitleTimer(*shell.window, shell.titleTimer, kTitlePeriodMs, failure);
    if (platform::failed(code)) showError(reporter, &failure, kTitleTimerText, failure.code);
    return -1;
}

CaptureSettings captureSettings(Shell& shell, const ProgramSettings& settings, const Options& options) {
    CaptureSettings capture{};
    capture.captureWidth = settings.captureWidth;
    capture.source = options.source.empty() ? nullptr : options.source.c_str();
    capture.capacityWidth = kDefaultCapacityWidth;
    capture.capacityHeight = kDefaultCapacityHeight;
    capture.frameHandler = deliverFrame;
    capture.handlerContext = &shell.delivery;
    capture.eventNotice = noticeGraphEvents;
    capture.noticeContext = &shell;
    capture.window = shell.window;
    return capture;
}

// The model, the frame buffers and their delivery; the exit code when the
// program ends here, -1 when it goes on.
int prepareFrames(Shell& shell, const Options& options) {
    initFrameCallback(shell.callback, processFrame, &shell.detector, steadyTickCount, &shell.userBias);
    if (!loadDetector(shell, options)) {
        platform::stopWatchingQuitSignals();
        return kShellExitModel;
    }
    if (!createFrameExchange(shell.exchange, kDefaultCapacityWidth, kDefaultCapacityHeight)) {
        std::fprintf(stderr, "%s: out of memory for the frame buffers\n", shell.programName);
        releaseStart(shell);
        return kShellExitSetup;
    }
    shell.delivery.callback = &shell.callback;
    shell.delivery.exchange = &shell.exchange;
    shell.delivery.frameNotice = noticeFrame;
    return -1;
}

} // namespace

int runShell(int argc, char** argv, const ProgramSettings& settings) {
    Shell& shell = theShell;
    shell.programName = settings.programName;
    shell.captureWidth = settings.captureWidth;
    shell.installedModel = settings.installedModel != nullptr ? settings.installedModel : "";
    Options options;
    const int parsed = parseOptions(argc, argv, settings, options);
    if (parsed >= 0) return parsed;
    const Reporter reporter{programSink, &shell};

    // First, while this is the only thread: every thread started later
    // inherits the blocked quit signals.
    Failure failure{};
    if (platform::failed(platform::watchQuitSignals(failure)))
        std::fprintf(stderr, "%s: %s; SIGINT and SIGTERM end the program only outside message boxes\n",
                     shell.programName, failure.text);
    int exitCode = prepareFrames(shell, options);
    if (exitCode >= 0) return exitCode;
    exitCode = startPlatform(shell, reporter);
    if (exitCode >= 0) {
        releaseStart(shell);
        return exitCode;
    }

    if (platform::failed(buildCaptureGraph(shell.graph, captureSettings(shell, settings, options), reporter))) {
        releaseGraph(shell.graph);
        platform::destroyWindow(shell.window);
    } else {
        platform::showWindow(*shell.window);
        presentCurrent(shell, reporter);
        runMessageLoop(shell, reporter);
    }

    platform::stopTitleTimer(shell.window, shell.titleTimer);
    platform::closeDisplay();
    platform::shutdownMedia();
    releaseStart(shell);
    return kShellExitOk;
}

} // namespace facescan::shell
