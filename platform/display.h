// Our thin layer over SDL2: the display connection, the preview window and
// the picture drawn into it, the event queue with the shell's own events,
// the title timer and message boxes.  No SDL header is needed to use it.
#pragma once

#include <cstdint>

#include "platform/result_code.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace facescan::platform {

// Connects to the display; fails where there is none.
ResultCode initDisplay(Failure& failure);

bool displayOpen();

void closeDisplay();

struct Window {
    SDL_Window* window;
    SDL_Renderer* renderer;   // draws the video, created when the video is attached
    SDL_Texture* texture;     // one frame of at most textureWidth x textureHeight
    int32_t textureWidth;
    int32_t textureHeight;
};

// Creates the window hidden, resizable, width x height pixels of client area.
ResultCode createWindow(Window& window, const char* title, int32_t width, int32_t height, Failure& failure);

// Creates what draws frames of up to frameWidth x frameHeight into the window.
ResultCode attachVideo(Window& window, int32_t frameWidth, int32_t frameHeight, Failure& failure);

void showWindow(Window& window);
void hideWindow(Window& window);
void setWindowTitle(Window& window, const char* title);
bool windowMinimised(const Window& window);

// Destroys what draws the video, then the window.
void destroyWindow(Window& window);

// Draws a bottom-up packed BGR frame stretched over the whole client area;
// null pixels paint the window black.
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

// Starts a timer that posts titleTimer every periodMs milliseconds.
ResultCode startTitleTimer(int32_t& timer, uint32_t periodMs, Failure& failure);
void stopTitleTimer(int32_t& timer);

enum class BoxKind { error, information };

// Shows a modal message box; owner may be null.  False when no box could be
// shown (no display) or none is, as the program has been asked to end.
bool showMessageBox(BoxKind kind, const char* caption, const char* text, Window* owner);

// Makes SIGINT and SIGTERM ask the program to end, also while a message box
// is up: they are blocked in the calling thread and in every thread started
// after it, and a thread of their own takes them, queues a quit event and
// closes the box.  Call before any other thread starts.
ResultCode watchQuitSignals(Failure& failure);

// Ends the watching thread.
void stopWatchingQuitSignals();

// A quit signal has arrived.
bool quitRequested();

} // namespace facescan::platform
