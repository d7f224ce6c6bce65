// The window side of the platform: the display connection, the preview
// window and the picture shown in it, the event queue with the shell's own
// events, the title timer, message boxes and the quit signals.  Each
// platform implements it over its own window system (platform/gstreamer_sdl
// over SDL2, platform/win32 over Win32); the window is an opaque handle.
#pragma once

#include <cstdint>

#include "platform/result_code.h"

namespace facescan::platform {

struct Window;
struct MediaGraph;

// The texts of the platform's own set-up failures, each formatted with the
// failure's code; a null text means that the failure is not told and the
// program ends as after a normal run.
struct SetupTexts {
    const char* media;     // initMedia failed
    const char* display;   // initDisplay failed
    const char* window;    // registerShellEvents or createWindow failed
};

const SetupTexts& setupTexts();

// Connects to the display (fails where there is none) and prepares what
// windows are made from (Win32: registers the window class).
ResultCode initDisplay(Failure& failure);

bool displayOpen();

void closeDisplay();

// Creates the one window, hidden and resizable, of width x height pixels as
// the platform measures windows (SDL2: the client area; Win32: the outer
// size); window becomes null when it cannot be made.
ResultCode createWindow(Window*& window, const char* title, int32_t width, int32_t height, Failure& failure);

// Makes the window show the graph's video, frames of up to frameWidth x
// frameHeight: drawn by presentFrame, or by the graph itself where the
// platform's graph has its own renderer.
ResultCode attachVideo(Window& window, MediaGraph& graph, int32_t frameWidth, int32_t frameHeight,
                       Failure& failure);

void showWindow(Window& window);
void hideWindow(Window& window);
void setWindowTitle(Window& window, const char* title);
bool windowMinimised(const Window& window);

// Destroys what draws the video, then the window; window becomes null.
void destroyWindow(Window*& window);

// Draws a bottom-up packed BGR frame stretched over the whole client area;
// null pixels paint the window black.  Does nothing where the graph shows
// its frames itself.
ResultCode presentFrame(Window& window, const uint8_t* pixels, int32_t width, int32_t height, Failure& failure);

enum class EventKind {
    none,
    quit,           // the program is asked to end (a signal, the last window gone)
    close,          // the window's close button
    windowChanged,  // shown, hidden, moved, minimised, maximised or restored
    resized,        // the client area changed size
    exposed,        // the window needs drawing again
    wheel,          // the mouse wheel turned
    titleTimer,     // the title's half-second tick
    graphNotice,    // the pipeline has messages waiting
    frameReady,     // a new frame waits to be shown
    other,
};

struct Event {
    EventKind kind;
    float wheelY;      // wheel: notches, fractions of one from fine wheels; positive away from the user
    bool wheelFlipped; // wheel: the system reports the direction reversed
};

// Reserves the shell's own event numbers; once, after initDisplay.
ResultCode registerShellEvents(Failure& failure);

// Queues one of the shell's own events (titleTimer, graphNotice, frameReady);
// safe from any thread.
void postEvent(EventKind kind);

// Waits for the next event; false when waiting failed.
bool waitEvent(Event& event);

// Starts a timer that posts titleTimer to window every periodMs milliseconds.
ResultCode startTitleTimer(Window& window, int32_t& timer, uint32_t periodMs, Failure& failure);
void stopTitleTimer(Window* window, int32_t& timer);

enum class BoxKind { error, information };

// Shows a modal message box; owner may be null.  The text breaks its lines
// with "\r\n".  False when no box could be shown (no display) or none is,
// as the program has been asked to end.
bool showMessageBox(BoxKind kind, const char* caption, const char* text, Window* owner);

// Rewrites each "\r\n" of text as "\n", in place, for boxes and streams
// that break lines at "\n" alone.
inline void useLinuxLineBreaks(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; ++in) {
        if (in[0] == '\r' && in[1] == '\n') continue;
        *out++ = *in;
    }
    *out = '\0';
}

// Where the platform has them, makes SIGINT and SIGTERM ask the program to end, also while a message box
// is up: they are blocked in the calling thread and in every thread started
// after it, and a thread of their own takes them, queues a quit event and
// closes the box.  Call before any other thread starts.
ResultCode watchQuitSignals(Failure& failure);

// Ends the watching thread.
void stopWatchingQuitSignals();

// A quit signal has arrived.
bool quitRequested();

} // namespace facescan::platform
