// Hand-over of processed frames from the streaming thread to the window.
//
// Three buffers of the capacity frame, allocated once: the streaming thread
// fills the back one, the window shows the front one, and the third holds
// the newest finished frame between them.  Neither side ever waits for the
// other longer than a swap of two indices.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/media.h"
#include "shell/frame_callback.h"

namespace facescan::shell {

struct FrameExchange {
    uint8_t* buffers[3];
    int32_t widths[3];
    int32_t heights[3];
    int32_t capacityWidth;
    int32_t capacityHeight;
    int32_t back;    // streaming thread's
    int32_t ready;   // newest finished frame, shared
    int32_t front;   // window thread's
    bool fresh;      // ready holds a frame the window has not taken
    std::mutex lock;
};

// Allocates the three buffers; false when memory is short.
bool createFrameExchange(FrameExchange& exchange, int32_t capacityWidth, int32_t capacityHeight);
void releaseFrameExchange(FrameExchange& exchange);

// Copies a top-down frame with rows stride bytes apart into destination as
// packed rows, bottom row first.
void copyBottomUp(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride, uint8_t* destination);

// Streaming thread: makes the back buffer, holding a width x height frame,
// the newest finished one.
void publishBack(FrameExchange& exchange, int32_t width, int32_t height);

// Window thread: takes the newest finished frame as the front one; false
// when there is none newer than the front.
bool takeFront(FrameExchange& exchange);

// Everything the streaming thread needs to deliver one frame.
struct FrameDelivery {
    FrameCallback* callback;
    FrameExchange* exchange;
    std::atomic<bool> noticePending;     // a frameReady notice is queued and not yet handled
    std::atomic<int32_t> oversizeFrames; // frames that did not fit the capacity and were dropped
    std::atomic<uint32_t> arrivedFrames; // every frame handed over, kept or not, wrapping
    void (*frameNotice)();               // tells the window thread that a frame is ready
};

// The platform's frame handler.  A frame the platform shows itself is
// processed where it is; any other is copied bottom-up into the back
// buffer, processed there, published, and the window is told, once per
// frame it has not handled yet.
void deliverFrame(void* delivery, const platform::VideoFrame& frame);

} // namespace facescan::shell
