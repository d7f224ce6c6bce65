// The records behind the platform interface's handles on Windows, shared by
// the graph (media.cpp), the window (display.cpp) and their tests.
#pragma once

#include <cstdint>

#include "platform/capabilities.h"
#include "platform/media.h"
#include "platform/win32/callback_class.h"
#include "platform/win32/directshow.h"

namespace facescan::platform {

// The posted message through which the graph reports queued events.
constexpr UINT kGraphEventMessage = WM_APP + 1;

struct Window {
    HWND handle;
    IVideoWindow* video;   // the graph's video window while it is attached; the graph owns it
};

// Places the video window over the whole client area of its owner.
void fitVideoWindow(const Window& window);

constexpr int32_t kMaxListedDevices = 16;

struct DeviceList {
    ICreateDevEnum* deviceEnumerator;
    IMoniker* monikers[kMaxListedDevices];   // null: a listed device that could not be taken
    int32_t count;
};

struct Source {
    IBaseFilter* filter;   // the device's capture filter, with the reference binding gave
};

// Held from createGraph to releaseMediaGraph; the interfaces are released in
// the reverse order of their making.
struct MediaGraph {
    IGraphBuilder* graphBuilder;           // the filter graph manager
    ICaptureGraphBuilder2* captureBuilder; // works on graphBuilder
    IMediaControl* mediaControl;
    IVideoWindow* videoWindow;
    IMediaEventEx* mediaEvents;
    IBaseFilter* source;                   // until the stream is rendered; the graph keeps it then
    IAMStreamConfig* streamConfig;         // the capture pin's, until the stream is rendered
    IBaseFilter* grabberFilter;            // until the stream is rendered
    ISampleGrabber* grabber;               // until the stream is rendered
    Window* owner;                         // gets the events and shows the video; may be null
    bool running;                          // runGraph succeeded and no stopGraph came after
    DWORD rotRegistration;                 // 0 when not in the Running Object Table
    char registeredName[64];
    CALLBACK_CLASS callback;               // the grabber's callback object
};

// Reads the capabilities of a capture pin's stream configuration: entry i is
// capability i, with width -1 when its record cannot be read.  False when
// the count cannot be read or the records are not video capability records.
bool readStreamCapabilities(IAMStreamConfig& config, CapabilityList& capabilities);

// Asks the device for capability index at a frame time of 1 ms; a device
// that refuses keeps its own format, so the result is not told.
void setCaptureFormat(IAMStreamConfig& config, int32_t index);

// Frees a media type that the platform allocated: its format block, its
// interface and the record, all with the COM task allocator.
void deleteMediaType(AM_MEDIA_TYPE* type);

} // namespace facescan::platform
