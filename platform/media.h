// The capture side of the platform: the system's cameras, a graph that
// takes frames from one of them (or from a named source), hands every
// frame to a handler on the streaming thread and reports its events, and
// the graph's registration where outside tools can find it.
//
// Each platform implements these operations over its own media framework
// (platform/gstreamer_sdl over GStreamer, platform/win32 over DirectShow);
// the handles are opaque, so nothing here names a library's type.  Every
// operation that can fail returns a ResultCode and fills a Failure: the
// code shown after "hr=0x" and the library's own description, if any.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/capabilities.h"
#include "platform/result_code.h"

namespace facescan::platform {

struct Window;
struct MediaGraph;   // a capture graph, from createGraph to releaseMediaGraph
struct DeviceList;   // the cameras of the system, from createDeviceMonitor to releaseDeviceList
struct Device;       // one camera, borrowed from its list
struct Source;       // an opened source, from its creation until addSource takes it

// Starts the media framework for the process (and for the calling thread,
// where the framework needs that).
ResultCode initMedia(Failure& failure);

// Called last, after every graph has been released.
void shutdownMedia();

// This process's identifier, for the graph's registration name.
uint32_t processId();

// Creates what lists the cameras.
ResultCode createDeviceMonitor(DeviceList*& list, Failure& failure);

// Lists the video capture devices, in the system's order.  No device at all
// is not a failure: the list is simply empty.
ResultCode listVideoSources(DeviceList& list, Failure& failure);

// The entries of the list; an entry that cannot be accessed is listed, as
// a null device.
int32_t deviceCount(const DeviceList& list);

// The device at index; null past the end or when it cannot be accessed.
Device* deviceAt(const DeviceList& list, int32_t index);

// The first device whose name or path equals name; null when none does.
Device* findDevice(const DeviceList& list, const char* name);

// Drops every device, the list and what made it; list becomes null.
void releaseDeviceList(DeviceList*& list);

// Opens the device as a source of frames.
ResultCode createDeviceSource(Device& device, Source*& source, Failure& failure);

enum class SourceKind { uri, file, device };

// A "--source" text is a URI when it has a scheme ("scheme://"), a file when
// it names an existing regular file, and otherwise a device's name or path.
SourceKind classifySource(const char* text);

// Whether this platform shows files and URIs, not only cameras.
bool showsFilesAndUris();

// A decoding source for a URI or a file name.
ResultCode createUriSource(const char* text, SourceKind kind, Source*& source, Failure& failure);

// One frame as the graph hands it over, on the streaming thread, valid
// only during the call.  Pixels are packed BGR, three bytes each.
struct VideoFrame {
    const uint8_t* pixels;   // top row first, rows stride bytes apart; read only
    uint8_t* inPlace;        // or, when not null, the frame bottom row first with packed rows, which the
                             // handler may draw into: the platform shows it after the call
    int32_t width;
    int32_t height;
    int32_t stride;
};

using FrameHandler = void (*)(void* context, const VideoFrame& frame);

// Told, on whatever thread noticed it, that the graph has events waiting.
using Notice = void (*)(void* context);

struct GraphSetup {
    Notice eventNotice;   // a platform whose graph posts graphNotice into owner's queue itself may not call it
    void* noticeContext;
    Window* owner;        // the window that gets the graph's events and shows its video; may be null
};

// Creates the graph with its event queue.
ResultCode createGraph(MediaGraph*& graph, const GraphSetup& setup, Failure& failure);

// Prepares the graph for frames of at most capacityWidth x capacityHeight:
// converters that fit a larger picture into it where the platform has them.
ResultCode addConverters(MediaGraph& graph, int32_t capacityWidth, int32_t capacityHeight, Failure& failure);

// Adds the source (taking it; source becomes null) and opens it, which finds
// a device that is missing or busy now rather than when the graph runs.
ResultCode addSource(MediaGraph& graph, Source*& source, bool live, Failure& failure);

// What the graph's device offers, in its own order; false when it tells
// nothing (a file or URI, or a device whose formats cannot be read).
bool readCapabilities(MediaGraph& graph, CapabilityList& capabilities);

// Adds the grabber that hands every frame to handler.
ResultCode addGrabber(MediaGraph& graph, FrameHandler handler, void* context, Failure& failure);

// Asks the device for the chosen capability (null: it keeps its own format)
// and connects the source through the grabber to the end of the graph.
ResultCode renderStream(MediaGraph& graph, const VideoCapability* chosen, Failure& failure);

// The source delivers one still picture, not a video; known once its frame
// has arrived.
bool showsStillPicture(const MediaGraph* graph);

// The format asked of the device, as text ("" when none); for diagnostics.
void describeSourceFormat(const MediaGraph* graph, char* text, size_t size);

// The low 32 bits of the graph's address, for its registration name.
uint32_t graphAddress(const MediaGraph& graph);

// Registers the graph under name where outside tools can find it, until
// the graph is released.
ResultCode registerGraph(MediaGraph& graph, const char* name, Failure& failure);

// Where the registration is ("" when not registered): a file's path, for
// diagnostics and tests.
void describeRegistration(const MediaGraph* graph, char* text, size_t size);

ResultCode runGraph(MediaGraph& graph, Failure& failure);

// Stops the flow of frames; when it returns no frame reaches the handler.
ResultCode stopGraph(MediaGraph& graph, Failure& failure);

enum class GraphEventKind { none, endOfStream, error, warning, other };

struct GraphEvent {
    GraphEventKind kind;
    Failure failure;   // error and warning: the code and the library's text
};

// Takes one waiting event, if any, and frees it.
bool takeGraphEvent(MediaGraph& graph, GraphEvent& event);

// Turns the event notices off and discards events still queued.
void stopGraphNotices(MediaGraph& graph);

// Stops the graph if it still runs, removes its registration and drops
// everything it holds; graph becomes null and the handler is not called
// after this returns.
void releaseMediaGraph(MediaGraph*& graph);

} // namespace facescan::platform
