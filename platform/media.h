// Our thin layer over GStreamer: device listing, the capture pipeline from a
// source through conversion to packed BGR and a sample sink whose frames go
// to a handler on the streaming thread, and the pipeline's messages.
//
// Every operation that can fail returns a ResultCode and fills a Failure
// with GStreamer's own description.  No GStreamer header is needed to use
// this one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/capabilities.h"
#include "platform/result_code.h"

struct _GstElement;
struct _GstBus;
struct _GstCaps;
struct _GstDevice;
struct _GstDeviceMonitor;
struct _GList;

namespace facescan::platform {

// Initialises GStreamer once for the process.
ResultCode initMedia(Failure& failure);

// Called last, after every pipeline has been released.
void shutdownMedia();

// The video source devices of the system, in the order the monitor lists them.
struct DeviceList {
    _GstDeviceMonitor* monitor;
    _GList* devices;   // GstDevice references
    bool started;
};

// Creates the device monitor.
ResultCode createDeviceMonitor(DeviceList& list, Failure& failure);

// Lists the "Video/Source" devices.  No provider of such devices at all is
// not a failure: the list is simply empty.
ResultCode listVideoSources(DeviceList& list, Failure& failure);

int32_t deviceCount(const DeviceList& list);

// The device at index, borrowed from the list; null past the end.
_GstDevice* deviceAt(const DeviceList& list, int32_t index);

// The first device whose display name or device path equals name; borrowed.
_GstDevice* findDevice(const DeviceList& list, const char* name);

// Stops the monitor and drops every device reference.
void releaseDeviceList(DeviceList& list);

// Reads the device's caps structures in order; false when it gives none.
// A structure without a single width is kept with width -1.
bool readCapabilities(_GstDevice* device, CapabilityList& capabilities);

// The device's source element, a new reference.
ResultCode createDeviceSource(_GstDevice* device, _GstElement** source, Failure& failure);

enum class SourceKind { uri, file, device };

// A "--source" text is a URI when it has a scheme ("scheme://"), a file when
// it names an existing regular file, and otherwise a device name or path.
SourceKind classifySource(const char* text);

// A decoding source for a URI or a file name, a new reference.
ResultCode createUriSource(const char* text, SourceKind kind, _GstElement** source, Failure& failure);

// Receives every frame on the streaming thread: packed BGR, top row first,
// rows stride bytes apart.  The pixels stay valid only during the call.
using FrameHandler = void (*)(void* context, const uint8_t* pixels, int32_t width, int32_t height,
                              int32_t stride);

// Told, on whatever thread posted it, that the pipeline has a message waiting.
using Notice = void (*)(void* context);

struct MediaGraph {
    _GstElement* pipeline;       // owns every element below
    _GstBus* bus;                // the pipeline's message queue
    _GstElement* source;         // device source or URI decoder
    _GstElement* sourceFormat;   // the chosen device format, null when the device keeps its own
    _GstElement* decoder;        // decodes what a device delivers (raw passes through)
    _GstElement* converter;      // to BGR
    _GstElement* scaler;         // down to the detector's capacity, aspect kept
    _GstElement* grabberFormat;  // BGR within the capacity
    _GstElement* grabber;        // sample sink calling the handler
    bool liveSource;             // a device: stopping ends streaming, restarting resumes live
    // Read by the bus on whichever thread posts a message, outside the bus's
    // lock, so a post under way can still read them while they are cleared.
    std::atomic<Notice> eventNotice;
    std::atomic<void*> noticeContext;
    FrameHandler frameHandler;
    void* handlerContext;
    // Held by the streaming thread for each frame, the handler's call
    // included.  Stopping and running the pipeline again hands the frames to
    // a new streaming thread; GStreamer orders the two through GLib's own
    // futex-based locks and thread pool, which a race checker cannot see, so
    // without this the handler's state would look shared between them.
    std::mutex streamLock;
    // Written by the streaming thread with each new format: the frames have
    // a frame rate of 0, which from a file means one still picture.
    std::atomic<bool> stillPicture;
    // Streaming thread only, under streamLock: the format of the frames now flowing.
    _GstCaps* frameCaps;
    int32_t frameWidth;
    int32_t frameHeight;
    int32_t frameStride;
    char name[64];
};

// Creates the pipeline and its bus and sends a notice for each message.
ResultCode createGraph(MediaGraph& graph, Notice eventNotice, void* noticeContext, Failure& failure);

// Adds the conversion to packed BGR and the scaling to at most
// capacityWidth x capacityHeight with square pixels.
ResultCode addConverters(MediaGraph& graph, int32_t capacityWidth, int32_t capacityHeight, Failure& failure);

// Adds the source (taking the reference) and opens it, which finds a device
// that is missing or busy now rather than when the pipeline runs.
ResultCode addSource(MediaGraph& graph, _GstElement* source, bool live, Failure& failure);

// Adds the sample sink that hands every frame to handler.
ResultCode addGrabber(MediaGraph& graph, FrameHandler handler, void* context, Failure& failure);

// Links source, the device format (chosen may be null: the device's own),
// the decoder, the converters and the sink.
ResultCode renderStream(MediaGraph& graph, const VideoCapability* chosen, Failure& failure);

// The source delivers one still picture, not a video; known once its frame
// has arrived.
bool showsStillPicture(const MediaGraph& graph);

// The caps asked of the device, as text ("" when none); for diagnostics.
void describeSourceFormat(const MediaGraph& graph, char* text, size_t size);

// The low 32 bits of the pipeline's address, for its registration name.
uint32_t graphAddress(const MediaGraph& graph);

// Names the pipeline; its graph dumps carry the name.
void nameGraph(MediaGraph& graph, const char* name);

ResultCode runGraph(MediaGraph& graph, Failure& failure);

// Stops the flow of frames; when it returns no frame reaches the handler.
ResultCode stopGraph(MediaGraph& graph, Failure& failure);

enum class GraphEventKind { none, endOfStream, error, warning, other };

struct GraphEvent {
    GraphEventKind kind;
    Failure failure;   // error and warning: the code and GStreamer's text
};

// Takes one waiting message, if any, and frees it.  Latency and clock
// messages are answered here; reaching the playing state writes a graph dump
// when GStreamer's dump directory is set.
bool takeGraphEvent(MediaGraph& graph, GraphEvent& event);

// Turns the notices off and discards messages still queued.
void stopGraphNotices(MediaGraph& graph);

// Stops the pipeline if it still runs and drops every reference; the
// handler is not called after this returns.
void releaseMediaGraph(MediaGraph& graph);

} // namespace facescan::platform
