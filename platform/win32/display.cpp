// The window side over Win32: the window class "PREVIEW_WND" and its one
// window, whose procedure turns the window's messages into the shell's
// events, the message loop behind waitEvent, the title timer and the
// message boxes.  The video is drawn by the graph's renderer into a child
// of the window, so presentFrame has nothing to do.
#include "platform/display.h"

#include "platform/win32/directshow_graph.h"

namespace facescan::platform {
namespace {

constexpr const char* kWindowClassName = "PREVIEW_WND";
constexpr WORD kIconResource = 100;
constexpr DWORD kPreviewStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr UINT_PTR kTitleTimerId = 74565;
// Posted to the window for the shell's own events, the kind in the first parameter.
constexpr UINT kShellEventMessage = WM_APP + 2;

// COM and the window class fail with the codes the design shows; a window
// that cannot be created is not told, and the program ends normally.
const SetupTexts kSetupTexts{
    "CoInitialize Failed!\r\n",
    "RegisterClass Failed! Error=0x%x\r\n",
    nullptr,
};

// The events the window procedure has taken and waitEvent not yet handed
// out: window thread only.  Each message makes at most one event, and the
// shell takes one for every message the loop dispatches, so the queue only
// fills while a message box runs its own loop; events beyond it are dropped.
constexpr int32_t kEventCapacity = 256;

struct EventQueue {
    Event events[kEventCapacity];
    int32_t first;
    int32_t count;
};

EventQueue queue;
Window* theWindow = nullptr;   // the one window, for its procedure

void pushEvent(EventKind kind, float wheelY = 0.0f) {
    if (queue.count == kEventCapacity) return;
    queue.events[(queue.first + queue.count) % kEventCapacity] = Event{kind, wheelY, false};
    ++queue.count;
}

bool popEvent(Event& event) {
    if (queue.count == 0) return false;
    event = queue.events[queue.first];
    queue.first = (queue.first + 1) % kEventCapacity;
    --queue.count;
    return true;
}

// The video window needs to know of its owner's moves, focus and palette
// changes.
void forwardToVideoWindow(HWND window, UINT message, WPARAM first, LPARAM second) {
    if (theWindow != nullptr && theWindow->video != nullptr)
        theWindow->video->NotifyOwnerMessage(reinterpret_cast<OAHWND>(window), static_cast<long>(message),
                                             static_cast<LONG_PTR>(first), static_cast<LONG_PTR>(second));
}

// The shell's event for a message, or none.
EventKind eventOf(UINT message, WPARAM first) {
    switch (message) {
    case WM_SIZE: return EventKind::resized;
    case WM_WINDOWPOSCHANGED: return EventKind::windowChanged;
    case WM_MOUSEWHEEL: return EventKind::wheel;
    case WM_TIMER: return first == kTitleTimerId ? EventKind::titleTimer : EventKind::none;
    case kGraphEventMessage: return EventKind::graphNotice;
    case kShellEventMessage: return static_cast<EventKind>(first);
    default: return EventKind::none;
    }
}

LRESULT CALLBACK previewWindowProc(HWND window, UINT message, WPARAM first, LPARAM second) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    // Closing is the shell's: it hides the window, releases the graph and
    // destroys the window, as the default processing would at the end.  The
    // video window is gone by then, so the message is not handed to it.
    if (message == WM_CLOSE) {
        pushEvent(EventKind::close);
        return 0;
    }
    if (message == WM_SIZE && theWindow != nullptr) fitVideoWindow(*theWindow);
    const EventKind kind = eventOf(message, first);
    if (kind == EventKind::wheel)
        pushEvent(kind, static_cast<float>(GET_WHEEL_DELTA_WPARAM(first)) / static_cast<float>(WHEEL_DELTA));
    else if (kind != EventKind::none)
        pushEvent(kind);
    forwardToVideoWindow(window, message, first, second);
    return DefWindowProcA(window, message, first, second);
}

} // namespace

void fitVideoWindow(const Window& window) {
    if (window.video == nullptr) return;
    RECT client{};
    // A window that is gone has no client area; the video keeps its place.
    if (!GetClientRect(window.handle, &client)) return;
    window.video->SetWindowPosition(0, 0, client.right, client.bottom);
}

const SetupTexts& setupTexts() { return kSetupTexts; }

ResultCode initDisplay(Failure& failure) {
    const HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass{};
    windowClass.style = 0;
    windowClass.lpfnWndProc = previewWindowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(kIconResource));
    windowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    windowClass.lpszClassName = kWindowClassName;
    if (RegisterClassA(&windowClass) != 0) return kOk;
    // The box shows the system's last error; the result says that it failed.
    failure.code = static_cast<ResultCode>(GetLastError());
    failure.text[0] = '\0';
    return static_cast<ResultCode>(E_FAIL);
}

bool displayOpen() { return true; }

void closeDisplay() {}

ResultCode registerShellEvents(Failure&) { return kOk; }

ResultCode createWindow(Window*& window, const char* title, int32_t width, int32_t height, Failure& failure) {
    window = nullptr;
    const HWND handle = CreateWindowExA(0, kWindowClassName, title, kPreviewStyle, CW_USEDEFAULT, CW_USEDEFAULT, width,
                                        height, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (handle == nullptr) {
        failure.code = static_cast<ResultCode>(HRESULT_FROM_WIN32(GetLastError()));
        failure.text[0] = '\0';
        return static_cast<ResultCode>(E_FAIL);
    }
    window = new Window{handle, nullptr};
    theWindow = window;
    return kOk;
}

// The graph's renderer draws into a child of the window.
ResultCode attachVideo(Window& window, MediaGraph& graph, int32_t, int32_t, Failure& failure) {
    IVideoWindow* video = graph.videoWindow;
    if (video == nullptr) {
        failure.code = static_cast<ResultCode>(E_POINTER);
        failure.text[0] = '\0';
        return failure.code;
    }
    HRESULT hr = video->put_Owner(reinterpret_cast<OAHWND>(window.handle));
    if (SUCCEEDED(hr)) hr = video->put_WindowStyle(WS_CHILD | WS_CLIPCHILDREN);
    if (SUCCEEDED(hr)) {
        window.video = video;
        graph.owner = &window;
        fitVideoWindow(window);
        hr = video->put_Visible(OATRUE);
    }
    if (SUCCEEDED(hr)) return kOk;
    failure.code = static_cast<ResultCode>(hr);
    failure.text[0] = '\0';
    return failure.code;
}

// The first showing takes the show command the program was started with.
void showWindow(Window& window) { ShowWindow(window.handle, SW_SHOWDEFAULT); }

void hideWindow(Window& window) { ShowWindow(window.handle, SW_HIDE); }

void setWindowTitle(Window& window, const char* title) { SetWindowTextA(window.handle, title); }

bool windowMinimised(const Window& window) { return IsIconic(window.handle) != 0; }

// The destruction posts the quit message; as in the design's loop, what was
// posted before it is dispatched until it arrives, so that nothing of the
// graph's teardown is left in the queue when COM is closed.
void destroyWindow(Window*& window) {
    if (window == nullptr) return;
    const bool destroyed = DestroyWindow(window->handle) != 0;
    if (theWindow == window) theWindow = nullptr;
    delete window;
    window = nullptr;
    MSG message{};
    while (destroyed && GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

ResultCode presentFrame(Window&, const uint8_t*, int32_t, int32_t, Failure&) { return kOk; }

void postEvent(EventKind kind) {
    if (theWindow != nullptr) PostMessageA(theWindow->handle, kShellEventMessage, static_cast<WPARAM>(kind), 0);
}

// Dispatches messages until one makes an event; the quit message, once the
// window is gone, is the quit event.  A failing GetMessageA ends the wait
// instead of spinning on the error.
bool waitEvent(Event& event) {
    event = Event{};
    while (!popEvent(event)) {
        MSG message{};
        const BOOL got = GetMessageA(&message, nullptr, 0, 0);
        if (got < 0) return false;
        if (got == 0) {
            event.kind = EventKind::quit;
            return true;
        }
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return true;
}

ResultCode startTitleTimer(Window& window, int32_t& timer, uint32_t periodMs, Failure& failure) {
    timer = 0;
    if (SetTimer(window.handle, kTitleTimerId, periodMs, nullptr) == 0) {
        failure.code = static_cast<ResultCode>(HRESULT_FROM_WIN32(GetLastError()));
        failure.text[0] = '\0';
        return failure.code;
    }
    timer = static_cast<int32_t>(kTitleTimerId);
    return kOk;
}

// The timer goes with its window; this is for a window that outlived the loop.
void stopTitleTimer(Window* window, int32_t& timer) {
    if (window != nullptr && timer != 0) KillTimer(window->handle, kTitleTimerId);
    timer = 0;
}

bool showMessageBox(BoxKind kind, const char* caption, const char* text, Window* owner) {
    const UINT icon = kind == BoxKind::error ? MB_ICONERROR : MB_ICONINFORMATION;
    // The answer is not used: every box has only an OK button.
    MessageBoxA(owner != nullptr ? owner->handle : nullptr, text, caption, MB_OK | icon);
    return true;
}

// The programs take no signals on Windows; closing the window ends them.
ResultCode watchQuitSignals(Failure&) { return kOk; }

void stopWatchingQuitSignals() {}

bool quitRequested() { return false; }

} // namespace facescan::platform
