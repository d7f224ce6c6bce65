// The window side over SDL2: the preview window with a streaming texture
// the frames are drawn through, SDL's event queue with three events of the
// shell's own, SDL's timer, its message boxes, and a thread that turns the
// quit signals into a quit event.
#include "platform/display.h"

#include <SDL.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

namespace facescan::platform {

struct Window {
    SDL_Window* window;
    SDL_Renderer* renderer;   // draws the video, created when the video is attached
    SDL_Texture* texture;     // one frame of at most textureWidth x textureHeight
    int32_t textureWidth;
    int32_t textureHeight;
};

namespace {

// The failures are told as the shell tells those of the capture graph:
// our code after "hr=0x" and SDL's or GStreamer's text after it.
const SetupTexts kSetupTexts{
    "GStreamer could not be initialised!  hr=0x%x\r\n",
    "Couldn't open the display!  hr=0x%x\r\n",
    "Couldn't create the preview window!  hr=0x%x\r\n",
};

// The quit signals' state, shared by the watching thread and the window
// thread; sequentially consistent, so that of a box about to be shown and a
// signal arriving at once one always sees the other.
std::atomic<bool> quitSignalled{false};
std::atomic<bool> eventsReady{false};   // the event queue takes the quit event; changed under queueLock
std::mutex queueLock;                   // keeps a quit event from racing the queue's start and end
// Held by every event pushed from another thread and by the window's
// destruction.  Pushing an event wakes the window thread with an X message
// sent to its window from the pushing thread; a pusher held off between
// finding the window and sending could otherwise send to a window already
// destroyed, an X error that ends the process.
std::mutex pushLock;
std::atomic<bool> boxShown{false};      // the window thread is in a message box
std::atomic<bool> stopWatching{false};
std::thread signalWatcher;

// The first of the three event numbers reserved for the shell.
Uint32 firstShellEvent = static_cast<Uint32>(-1);

constexpr int kShellEventCount = 3;

ResultCode sdlFailure(Failure& failure, SdlCall call, const char* what) {
    setFailure(failure, makeResult(kFacilitySdl, call), "%s: %s", what, SDL_GetError());
    return failure.code;
}

Uint32 shellEventNumber(EventKind kind) {
    switch (kind) {
    case EventKind::titleTimer: return firstShellEvent;
    case EventKind::graphNotice: return firstShellEvent + 1;
    case EventKind::frameReady: return firstShellEvent + 2;
    default: return static_cast<Uint32>(-1);
    }
}

Uint32 postTitleTick(Uint32 interval, void*) {
    postEvent(EventKind::titleTimer);
    return interval;
}

EventKind windowEventKind(const SDL_WindowEvent& event) {
    switch (event.event) {
    case SDL_WINDOWEVENT_CLOSE: return EventKind::close;
    case SDL_WINDOWEVENT_SIZE_CHANGED: return EventKind::resized;
    case SDL_WINDOWEVENT_EXPOSED: return EventKind::exposed;
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_MOVED:
    case SDL_WINDOWEVENT_MINIMIZED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED: return EventKind::windowChanged;
    default: return EventKind::other;
    }
}

// Under queueLock, with eventsReady.
void queueQuit() {
    SDL_Event event{};
    event.type = SDL_QUIT;
    std::lock_guard<std::mutex> pushing(pushLock);
    SDL_PushEvent(&event);
}

// The parent process of pid, -1 when it cannot be read.
long parentOf(long pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) return -1;
    char line[512];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // The command name in parentheses may hold spaces and parentheses; the
    // fields after the last ")" are the state and then the parent.
    const char* end = read ? std::strrchr(line, ')') : nullptr;
    char state = 0;
    long parent = -1;
    if (end == nullptr || std::sscanf(end + 1, " %c %ld", &state, &parent) != 2) return -1;
    return parent;
}

// SDL shows a message box in a child process (a fork drawing it under X11,
// zenity under Wayland) and waits for it, retrying when a signal interrupts
// the wait.  While a box is up this program has no other child, so ending
// its children is what closes the box.
void endMessageBoxProcesses() {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return;
    const long self = static_cast<long>(getpid());
    while (const dirent* entry = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0' && parentOf(pid) == self) kill(static_cast<pid_t>(pid), SIGKILL);
    }
    closedir(processes);
}

void watchSignals(sigset_t signals) {
    const timespec poll{0, 50 * 1000 * 1000};
    while (!stopWatching.load()) {
        if (sigtimedwait(&signals, nullptr, &poll) < 0) continue;
        quitSignalled.store(true);
        {
            std::lock_guard<std::mutex> queue(queueLock);
            if (eventsReady.load()) queueQuit();
        }
        // The box's process may not have been started yet when the signal
        // came; the box is closed whenever it appears, until the window
        // thread is out of it.
        while (boxShown.load() && !stopWatching.load()) {
            endMessageBoxProcesses();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

} // namespace

ResultCode watchQuitSignals(Failure& failure) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (error != 0) {
        setFailure(failure, makeResult(kFacilitySystem, static_cast<uint32_t>(error)), "pthread_sigmask: %s",
                   std::strerror(error));
        return failure.code;
    }
    stopWatching.store(false);
    try {
        signalWatcher = std::thread(watchSignals, signals);
    } catch (const std::system_error& thrown) {
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        setFailure(failure, makeResult(kFacilitySystem, static_cast<uint32_t>(thrown.code().value())),
                   "the signal thread could not be started: %s", thrown.what());
        return failure.code;
    }
    // The signals never reach a handler now; SDL's own would only be in the way.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    return kOk;
}

void stopWatchingQuitSignals() {
    stopWatching.store(true);
    if (signalWatcher.joinable()) signalWatcher.join();
}

bool quitRequested() { return quitSignalled.load(); }

ResultCode initDisplay(Failure& failure) {
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0) return sdlFailure(failure, kSdlInit, "SDL_Init");
    // Where no display is reachable SDL falls back to drivers that draw into
    // memory only; a window there would be invisible, so that counts as no
    // display unless the user chose such a driver.
    const char* driver = SDL_GetCurrentVideoDriver();
    const bool chosen = SDL_getenv("SDL_VIDEODRIVER") != nullptr;
    if (!chosen && driver != nullptr && (SDL_strcmp(driver, "offscreen") == 0 || SDL_strcmp(driver, "dummy") == 0)) {
        setFailure(failure, makeResult(kFacilitySdl, kSdlInit),
                   "SDL_Init: no display found (DISPLAY and WAYLAND_DISPLAY reach none); only the \"%s\" video "
                   "driver is available",
                   driver);
        SDL_Quit();
        return failure.code;
    }
    return kOk;
}

bool displayOpen() { return SDL_WasInit(SDL_INIT_VIDEO) != 0; }

void closeDisplay() {
    {
        std::lock_guard<std::mutex> queue(queueLock);
        eventsReady.store(false);
    }
    SDL_Quit();
}

const SetupTexts& setupTexts() { return kSetupTexts; }

ResultCode createWindow(Window*& window, const char* title, int32_t width, int32_t height, Failure& failure) {
    SDL_Window* created = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
                                           SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    window = nullptr;
    if (created == nullptr) return sdlFailure(failure, kSdlCreateWindow, "SDL_CreateWindow");
    window = new Window{created, nullptr, nullptr, 0, 0};
    return kOk;
}

ResultCode attachVideo(Window& window, MediaGraph&, int32_t frameWidth, int32_t frameHeight, Failure& failure) {
    if (window.window == nullptr) {
        setFailure(failure, makeResult(kFacilityLayer, kNotSet), "no window");
        return failure.code;
    }
    window.renderer = SDL_CreateRenderer(window.window, -1, 0);
    if (window.renderer == nullptr) window.renderer = SDL_CreateRenderer(window.window, -1, SDL_RENDERER_SOFTWARE);
    if (window.renderer == nullptr) return sdlFailure(failure, kSdlCreateRenderer, "SDL_CreateRenderer");
    // Nearest-pixel scaling keeps the one-pixel boxes crisp at any size.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
    window.texture =
        SDL_CreateTexture(window.renderer, SDL_PIXELFORMAT_BGR24, SDL_TEXTUREACCESS_STREAMING, frameWidth, frameHeight);
    if (window.texture == nullptr) return sdlFailure(failure, kSdlCreateTexture, "SDL_CreateTexture");
    window.textureWidth = frameWidth;
    window.textureHeight = frameHeight;
    return kOk;
}

void showWindow(Window& window) {
    if (window.window != nullptr) SDL_ShowWindow(window.window);
}

void hideWindow(Window& window) {
    if (window.window != nullptr) SDL_HideWindow(window.window);
}

void setWindowTitle(Window& window, const char* title) {
    if (window.window != nullptr) SDL_SetWindowTitle(window.window, title);
}

bool windowMinimised(const Window& window) {
    return window.window != nullptr && (SDL_GetWindowFlags(window.window) & SDL_WINDOW_MINIMIZED) != 0;
}

void destroyWindow(Window*& window) {
    if (window == nullptr) return;
    if (window->texture != nullptr) SDL_DestroyTexture(window->texture);
    if (window->renderer != nullptr) SDL_DestroyRenderer(window->renderer);
    if (window->window != nullptr) {
        std::lock_guard<std::mutex> pushing(pushLock);
        SDL_DestroyWindow(window->window);
    }
    delete window;
    window = nullptr;
}

ResultCode presentFrame(Window& window, const uint8_t* pixels, int32_t width, int32_t height, Failure& failure) {
    if (window.renderer == nullptr) return kOk;
    if (SDL_SetRenderDrawColor(window.renderer, 0, 0, 0, 255) != 0 || SDL_RenderClear(window.renderer) != 0)
        return sdlFailure(failure, kSdlRender, "SDL_RenderClear");
    if (pixels != nullptr && width > 0 && height > 0 && width <= window.textureWidth &&
        height <= window.textureHeight) {
        const SDL_Rect area{0, 0, width, height};
        if (SDL_UpdateTexture(window.texture, &area, pixels, width * 3) != 0)
            return sdlFailure(failure, kSdlRender, "SDL_UpdateTexture");
        // The frame is stored bottom row first; drawing it flipped shows it upright.
        if (SDL_RenderCopyEx(window.renderer, window.texture, &area, nullptr, 0.0, nullptr, SDL_FLIP_VERTICAL) != 0)
            return sdlFailure(failure, kSdlRender, "SDL_RenderCopyEx");
    }
    SDL_RenderPresent(window.renderer);
    return kOk;
}

ResultCode registerShellEvents(Failure& failure) {
    firstShellEvent = SDL_RegisterEvents(kShellEventCount);
    if (firstShellEvent != static_cast<Uint32>(-1)) {
        std::lock_guard<std::mutex> queue(queueLock);
        eventsReady.store(true);
        if (quitSignalled.load()) queueQuit();  // a signal came before the queue was ready
        return kOk;
    }
    return sdlFailure(failure, kSdlRegisterEvents, "SDL_RegisterEvents");
}

void postEvent(EventKind kind) {
    const Uint32 number = shellEventNumber(kind);
    if (number == static_cast<Uint32>(-1) || firstShellEvent == static_cast<Uint32>(-1)) return;
    SDL_Event event{};
    event.type = number;
    std::lock_guard<std::mutex> pushing(pushLock);
    SDL_PushEvent(&event);
}

bool waitEvent(Event& event) {
    event = Event{};
    SDL_Event raw;
    if (SDL_WaitEvent(&raw) == 0) return false;
    if (raw.type == SDL_QUIT) event.kind = EventKind::quit;
    else if (raw.type == SDL_WINDOWEVENT) event.kind = windowEventKind(raw.window);
    else if (raw.type == SDL_MOUSEWHEEL) {
        event.kind = EventKind::wheel;
        event.wheelY = raw.wheel.preciseY;
        event.wheelFlipped = raw.wheel.direction == SDL_MOUSEWHEEL_FLIPPED;
    } else if (firstShellEvent != static_cast<Uint32>(-1) && raw.type == firstShellEvent)
        event.kind = EventKind::titleTimer;
    else if (firstShellEvent != static_cast<Uint32>(-1) && raw.type == firstShellEvent + 1)
        event.kind = EventKind::graphNotice;
    else if (firstShellEvent != static_cast<Uint32>(-1) && raw.type == firstShellEvent + 2)
        event.kind = EventKind::frameReady;
    else
        event.kind = EventKind::other;
    return true;
}

ResultCode startTitleTimer(Window&, int32_t& timer, uint32_t periodMs, Failure& failure) {
    timer = SDL_AddTimer(periodMs, postTitleTick, nullptr);
    if (timer != 0) return kOk;
    return sdlFailure(failure, kSdlAddTimer, "SDL_AddTimer");
}

void stopTitleTimer(Window*, int32_t& timer) {
    if (timer != 0) SDL_RemoveTimer(timer);
    timer = 0;
}

bool showMessageBox(BoxKind kind, const char* caption, const char* text, Window* owner) {
    if (!displayOpen() || quitSignalled.load()) return false;
    boxShown.store(true);
    if (quitSignalled.load()) {
        boxShown.store(false);
        return false;
    }
    char shownText[1024];
    std::snprintf(shownText, sizeof shownText, "%s", text);
    useLinuxLineBreaks(shownText);
    const Uint32 flags = kind == BoxKind::error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION;
    const bool shown =
        SDL_ShowSimpleMessageBox(flags, caption, shownText, owner != nullptr ? owner->window : nullptr) == 0;
    boxShown.store(false);
    return shown;
}

} // namespace facescan::platform
