#include "platform/win32/application.h"

#include <cstdio>
#include <string>

#include "detector/process_frame.h"
#include "model/model_check.h"
#include "model/model_loader.h"
#include "platform/win32/capture_graph.h"
#include "platform/win32/message_box.h"
#include "platform/win32/win32_texts.h"
#include "shell/model_file.h"
#include "shell/show_error.h"
#include "shell/title.h"
#include "shell/wheel.h"

namespace facescan::win32 {

CALLBACK_CLASS* frameCallback = nullptr;
std::atomic<int32_t> userBias{0};

namespace {

DetectorState detector{};

// Hands a message of the main window to the video window, which needs to
// know of its owner's moves, focus and palette changes.
void forwardToVideoWindow(HWND window, UINT message, WPARAM first, LPARAM second) {
    if (videoWindow != nullptr)
        videoWindow->NotifyOwnerMessage(reinterpret_cast<OAHWND>(window), static_cast<long>(message),
                                        static_cast<LONG_PTR>(first), static_cast<LONG_PTR>(second));
}

// No model file at all: the loader says so and the program runs on with an
// empty cascade, as it is meant to.  A model file that is there but
// damaged is refused, since its detections would be wrong.
bool loadDetector() {
    const std::string path = shell::kModelFileName;
    if (GetFileAttributesA(shell::kModelFileName) == INVALID_FILE_ATTRIBUTES) {
        if (!loadModel(detector, shell::kModelFileName, kDefaultCapacityWidth, kDefaultCapacityHeight))
            std::fprintf(stderr, "facescan: the detector could not be set up; frames are shown without detection\n");
        std::fflush(stderr);
        return true;
    }
    const ModelLoad load = loadModelQuietly(detector, path, kDefaultCapacityWidth, kDefaultCapacityHeight);
    printModelDiagnostics(stderr, "facescan", path, load.lines);
    if (load.damage > 0) {
        std::fprintf(stderr, "facescan: cannot use the model %s: %s\n", path.c_str(), damagedModelText(load).c_str());
        std::fflush(stderr);
        releaseModel(detector);
        return false;
    }
    if (!load.allocated)
        std::fprintf(stderr, "facescan: the detector could not be set up; frames are shown without detection\n");
    std::fflush(stderr);
    return true;
}

bool registerPreviewClass(HINSTANCE instance) {
    WNDCLASSA windowClass{};
    windowClass.style = 0;
    windowClass.lpfnWndProc = previewWindowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(kIconResource));
    windowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    windowClass.lpszClassName = kWindowClassName;
    return RegisterClassA(&windowClass) != 0;
}

// Dispatches messages until the quit message; returns its code.  A failing
// GetMessageA ends the loop instead of spinning on the error.
int runMessageLoop() {
    MSG message{};
    BOOL got = FALSE;
    while ((got = GetMessageA(&message, nullptr, 0, 0)) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return got == 0 ? static_cast<int>(message.wParam) : kExitOk;
}

void shutDown() {
    CoUninitialize();
    delete frameCallback;
    frameCallback = nullptr;
    releaseModel(detector);
}

} // namespace

int runPreviewProgram(HINSTANCE instance, int showCommand, int32_t captureWidth) {
    frameCallback = new CALLBACK_CLASS(processFrame, &detector, &userBias);
    if (!loadDetector()) {
        delete frameCallback;
        frameCallback = nullptr;
        return kExitDamagedModel;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        shell::showError(boxReporter(), nullptr, "%s", kCoInitializeText);
        delete frameCallback;
        frameCallback = nullptr;
        releaseModel(detector);
        return kExitSetupFailed;
    }
    if (!registerPreviewClass(instance)) {
        shell::showError(boxReporter(), nullptr, kRegisterClassText, static_cast<unsigned>(GetLastError()));
        shutDown();
        return kExitSetupFailed;
    }
    mainWindow = CreateWindowExA(0, kWindowClassName, shell::kInitialTitle, kPreviewStyle, CW_USEDEFAULT,
                                 CW_USEDEFAULT, kPreviewWidth, kPreviewHeight, nullptr, nullptr, instance, nullptr);
    int exitCode = kExitOk;
    if (mainWindow != nullptr) {
        // Without the timer the title keeps "GENERIC"; capture works all the same.
        SetTimer(mainWindow, kTitleTimerId, shell::kTitlePeriodMs, titleTimerProc);
        if (FAILED(buildCaptureGraph(captureWidth, *frameCallback))) {
            releaseGraph();
            DestroyWindow(mainWindow);
        } else {
            ShowWindow(mainWindow, showCommand);
        }
        exitCode = runMessageLoop();
        // The timer went with the window when the loop ended; this is for a
        // window that outlived it.
        if (IsWindow(mainWindow)) KillTimer(mainWindow, kTitleTimerId);
    }
    mainWindow = nullptr;
    shutDown();
    return exitCode;
}

LRESULT CALLBACK previewWindowProc(HWND window, UINT message, WPARAM first, LPARAM second) {
    switch (message) {
    case WM_DESTROY:
        PostQuitMessage(kExitOk);
        return 0;
    case WM_SIZE:
        fitVideoWindow();
        break;
    case WM_CLOSE:
        ShowWindow(mainWindow, SW_HIDE);
        releaseGraph();
        break;
    case WM_WINDOWPOSCHANGED:
        setPreviewRunning(!IsIconic(window));
        break;
    case WM_MOUSEWHEEL:
        shell::applyWheel(userBias, GET_WHEEL_DELTA_WPARAM(first));
        break;
    case kGraphEventMessage:
        drainGraphEvents();
        break;
    default:
        break;
    }
    forwardToVideoWindow(window, message, first, second);
    return DefWindowProcA(window, message, first, second);
}

void CALLBACK titleTimerProc(HWND window, UINT, UINT_PTR, DWORD) {
    if (frameCallback == nullptr) return;
    const shell::FrameCallback& frames = frameCallback->frames;
    char title[shell::kTitleCapacity];
    shell::formatTitle(title, frames.framesPerSecond.load(std::memory_order_relaxed),
                       frames.width.load(std::memory_order_relaxed), frames.height.load(std::memory_order_relaxed),
                       frames.candidateFigure.load(std::memory_order_relaxed),
                       userBias.load(std::memory_order_relaxed));
    SetWindowTextA(window, title);
}

} // namespace facescan::win32
