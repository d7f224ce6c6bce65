// The capture graph over GStreamer: a source (a device's element or a URI
// decoder), the device format asked for, a decoder, conversion to packed
// BGR, scaling into the detector's capacity and an appsink whose samples go
// to the frame handler on the streaming thread.
#include "platform/media.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "platform/gstreamer_sdl/registration.h"

namespace facescan::platform {

// Devices are GStreamer's own objects, handed out under our opaque name.
struct Device;

struct DeviceList {
    GstDeviceMonitor* monitor;
    GList* devices;   // GstDevice references
    bool started;
};

struct Source {
    GstElement* element;   // a new reference
    GstDevice* device;     // the device it came from, a reference; null for a URI or file
};

struct MediaGraph {
    GstElement* pipeline;       // owns every element below
    GstBus* bus;                // the pipeline's message queue
    GstElement* source;         // device source or URI decoder
    GstDevice* device;          // the source's device, a reference; null for a URI or file
    GstElement* sourceFormat;   // the chosen device format, null when the device keeps its own
    GstElement* decoder;        // decodes what a device delivers (raw passes through)
    GstElement* converter;      // to BGR
    GstElement* scaler;         // down to the detector's capacity, aspect kept
    GstElement* grabberFormat;  // BGR within the capacity
    GstElement* grabber;        // sample sink calling the handler
    bool liveSource;            // a device: stopping ends streaming, restarting resumes live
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
    GstCaps* frameCaps;
    int32_t frameWidth;
    int32_t frameHeight;
    int32_t frameStride;
    char name[64];
    char registration[4096];    // path of the registration file, empty when not registered
    bool inUse;                 // window thread only: the slot holds a graph
};

namespace {

// The graphs live in slots that are never freed: a message that an element
// posts while its graph is released may still be reading the graph's notice
// members, which are cleared atomically instead.  One graph at a time is
// what the programs use; tests build a few in turn.
constexpr int kGraphCapacity = 4;
MediaGraph graphSlots[kGraphCapacity];

// Every member back to empty; the notice ones atomically, as they may be
// read at the same time.  Under streamLock.
void clearGraph(MediaGraph& graph) {
    graph.eventNotice.store(nullptr, std::memory_order_relaxed);
    graph.noticeContext.store(nullptr, std::memory_order_relaxed);
    graph.stillPicture.store(false, std::memory_order_relaxed);
    graph.pipeline = nullptr;
    graph.bus = nullptr;
    graph.source = nullptr;
    graph.device = nullptr;
    graph.sourceFormat = nullptr;
    graph.decoder = nullptr;
    graph.converter = nullptr;
    graph.scaler = nullptr;
    graph.grabberFormat = nullptr;
    graph.grabber = nullptr;
    graph.liveSource = false;
    graph.frameHandler = nullptr;
    graph.handlerContext = nullptr;
    graph.frameCaps = nullptr;
    graph.frameWidth = 0;
    graph.frameHeight = 0;
    graph.frameStride = 0;
    graph.name[0] = '\0';
    graph.registration[0] = '\0';
}

MediaGraph* takeGraphSlot() {
    for (MediaGraph& graph : graphSlots) {
        if (graph.inUse) continue;
        std::lock_guard<std::mutex> streaming(graph.streamLock);
        clearGraph(graph);
        graph.inUse = true;
        return &graph;
    }
    return nullptr;
}

GstDevice* gstDevice(Device* device) { return reinterpret_cast<GstDevice*>(device); }
Device* ourDevice(GstDevice* device) { return reinterpret_cast<Device*>(device); }

ResultCode resultFromError(const GError* error) {
    if (error == nullptr) return makeResult(kFacilityLayer, kStateChangeFailed);
    uint32_t facility = kFacilityGstOther;
    if (error->domain == GST_CORE_ERROR) facility = kFacilityGstCore;
    else if (error->domain == GST_LIBRARY_ERROR) facility = kFacilityGstLibrary;
    else if (error->domain == GST_RESOURCE_ERROR) facility = kFacilityGstResource;
    else if (error->domain == GST_STREAM_ERROR) facility = kFacilityGstStream;
    return makeResult(facility, static_cast<uint32_t>(error->code));
}

void setFailureFromError(Failure& failure, const GError* error, const char* origin) {
    const char* message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (origin != nullptr && origin[0] != '\0')
        setFailure(failure, resultFromError(error), "%s: %s", origin, message);
    else
        setFailure(failure, resultFromError(error), "%s", message);
}

// Takes the failure that an element posted while a state change failed.
void takeErrorMessage(MediaGraph& graph, Failure& failure, const char* fallback) {
    GstMessage* message =
        graph.bus != nullptr ? gst_bus_pop_filtered(graph.bus, GST_MESSAGE_ERROR) : nullptr;
    if (message == nullptr) {
        setFailure(failure, makeResult(kFacilityLayer, kStateChangeFailed), "%s", fallback);
        return;
    }
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    setFailureFromError(failure, error, GST_MESSAGE_SRC_NAME(message));
    g_clear_error(&error);
    g_free(debug);
    gst_message_unref(message);
}

GstElement* makeElement(const char* factory, const char* package, Failure& failure) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element == nullptr)
        setFailure(failure, makeResult(kFacilityLayer, kMissingElement),
                   "GStreamer element \"%s\" is not installed (%s)", factory, package);
    return element;
}

bool addToGraph(MediaGraph& graph, GstElement* element, Failure& failure) {
    if (gst_bin_add(GST_BIN(graph.pipeline), element)) return true;
    setFailure(failure, makeResult(kFacilityLayer, kNotAdded), "the pipeline refused element %s",
               GST_ELEMENT_NAME(element));
    gst_object_unref(element);
    return false;
}

bool linkPair(GstElement* from, GstElement* to, Failure& failure) {
    if (gst_element_link(from, to)) return true;
    setFailure(failure, makeResult(kFacilityLayer, kLinkRefused), "%s would not link to %s",
               GST_ELEMENT_NAME(from), GST_ELEMENT_NAME(to));
    return false;
}

GstBusSyncReply noticeMessage(GstBus*, GstMessage*, gpointer data) {
    auto* graph = static_cast<MediaGraph*>(data);
    const Notice notice = graph->eventNotice.load(std::memory_order_acquire);
    if (notice != nullptr) notice(graph->noticeContext.load(std::memory_order_relaxed));
    return GST_BUS_PASS;
}

// Decoders expose their video pad only once they know the stream; the first
// video pad goes to the converter, every other pad stays unlinked.
void linkDecodedPad(GstElement*, GstPad* pad, gpointer data) {
    auto* graph = static_cast<MediaGraph*>(data);
    GstPad* sinkPad = gst_element_get_static_pad(graph->converter, "sink");
    if (sinkPad == nullptr) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* structure = caps != nullptr && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    const bool video = structure != nullptr && g_str_has_prefix(gst_structure_get_name(structure), "video/");
    if (video && !gst_pad_is_linked(sinkPad)) {
        const GstPadLinkReturn linked = gst_pad_link(pad, sinkPad);
        if (GST_PAD_LINK_FAILED(linked))
            GST_ELEMENT_ERROR(graph->converter, CORE, NEGOTIATION, ("The decoded video could not be converted."),
                              ("link of %s failed: %s", GST_PAD_NAME(pad), gst_pad_link_get_name(linked)));
    }
    if (caps != nullptr) gst_caps_unref(caps);
    gst_object_unref(sinkPad);
}

bool readFrameFormat(MediaGraph& graph, GstCaps* caps) {
    if (caps == graph.frameCaps) return graph.frameCaps != nullptr;
    GstVideoInfo info;
    if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) return false;
    gst_caps_replace(&graph.frameCaps, caps);
    graph.frameWidth = GST_VIDEO_INFO_WIDTH(&info);
    graph.frameHeight = GST_VIDEO_INFO_HEIGHT(&info);
    graph.frameStride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
    graph.stillPicture.store(GST_VIDEO_INFO_FPS_N(&info) == 0, std::memory_order_release);
    return true;
}

GstFlowReturn deliverSample(GstAppSink* sink, gpointer data) {
    auto* graph = static_cast<MediaGraph*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_EOS;
    std::lock_guard<std::mutex> streaming(graph->streamLock);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer != nullptr && readFrameFormat(*graph, gst_sample_get_caps(sample)) &&
        gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const size_t needed = static_cast<size_t>(graph->frameStride) * static_cast<size_t>(graph->frameHeight - 1) +
                              static_cast<size_t>(graph->frameWidth) * 3;
        if (graph->frameWidth > 0 && graph->frameHeight > 0 && map.size >= needed)
            graph->frameHandler(graph->handlerContext, VideoFrame{map.data, nullptr, graph->frameWidth,
                                                                  graph->frameHeight, graph->frameStride});
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

int compareFractions(int an, int ad, int bn, int bd) {
    const int64_t left = static_cast<int64_t>(an) * bd;
    const int64_t right = static_cast<int64_t>(bn) * ad;
    return left < right ? -1 : (left > right ? 1 : 0);
}

// The highest frame rate a structure's framerate field offers, whether it
// is one fraction, a list of them or a range.
void highestFrameRate(const GstStructure* structure, int32_t& numerator, int32_t& denominator) {
    numerator = 0;
    denominator = 1;
    const GValue* value = gst_structure_get_value(structure, "framerate");
    if (value == nullptr) return;
    auto consider = [&](const GValue* fraction) {
        if (!GST_VALUE_HOLDS_FRACTION(fraction)) return;
        const int n = gst_value_get_fraction_numerator(fraction);
        const int d = gst_value_get_fraction_denominator(fraction);
        if (d > 0 && n >= 0 && compareFractions(n, d, numerator, denominator) > 0) {
            numerator = n;
            denominator = d;
        }
    };
    if (GST_VALUE_HOLDS_FRACTION(value)) consider(value);
    else if (GST_VALUE_HOLDS_LIST(value))
        for (guint i = 0; i < gst_value_list_get_size(value); ++i) consider(gst_value_list_get_value(value, i));
    else if (GST_VALUE_HOLDS_FRACTION_RANGE(value))
        consider(gst_value_get_fraction_range_max(value));
}

} // namespace

ResultCode initMedia(Failure& failure) {
    GError* error = nullptr;
    if (gst_init_check(nullptr, nullptr, &error)) return kOk;
    setFailure(failure, makeResult(kFacilityLayer, kInitFailed), "%s",
               error != nullptr ? error->message : "gst_init_check failed");
    g_clear_error(&error);
    return failure.code;
}

void shutdownMedia() { gst_deinit(); }

uint32_t processId() { return static_cast<uint32_t>(getpid()); }

ResultCode createDeviceMonitor(DeviceList*& list, Failure& failure) {
    list = new DeviceList{};
    list->monitor = gst_device_monitor_new();
    if (list->monitor != nullptr) return kOk;
    setFailure(failure, makeResult(kFacilityLayer, kNoMonitor), "gst_device_monitor_new gave no monitor");
    return failure.code;
}

ResultCode listVideoSources(DeviceList& list, Failure& failure) {
    if (list.monitor == nullptr) {
        setFailure(failure, makeResult(kFacilityLayer, kNotSet), "no device monitor");
        return failure.code;
    }
    if (gst_device_monitor_add_filter(list.monitor, "Video/Source", nullptr) == 0) return kOk;
    if (!gst_device_monitor_start(list.monitor)) {
        setFailure(failure, makeResult(kFacilityLayer, kNoMonitor),
                   "no provider of video source devices could be started");
        return failure.code;
    }
    list.started = true;
    list.devices = gst_device_monitor_get_devices(list.monitor);
    return kOk;
}

int32_t deviceCount(const DeviceList& list) { return static_cast<int32_t>(g_list_length(list.devices)); }

Device* deviceAt(const DeviceList& list, int32_t index) {
    return index < 0 ? nullptr
                     : ourDevice(static_cast<GstDevice*>(g_list_nth_data(list.devices, static_cast<guint>(index))));
}

Device* findDevice(const DeviceList& list, const char* name) {
    for (GList* item = list.devices; item != nullptr; item = item->next) {
        GstDevice* device = GST_DEVICE(item->data);
        gchar* displayName = gst_device_get_display_name(device);
        bool match = g_strcmp0(displayName, name) == 0;
        g_free(displayName);
        GstStructure* properties = gst_device_get_properties(device);
        if (properties != nullptr) {
            for (const char* key : {"device.path", "api.v4l2.path", "object.path"})
                match = match || g_strcmp0(gst_structure_get_string(properties, key), name) == 0;
            gst_structure_free(properties);
        }
        if (match) return ourDevice(device);
    }
    return nullptr;
}

void releaseDeviceList(DeviceList*& list) {
    if (list == nullptr) return;
    g_list_free_full(list->devices, gst_object_unref);
    if (list->started) gst_device_monitor_stop(list->monitor);
    if (list->monitor != nullptr) gst_object_unref(list->monitor);
    delete list;
    list = nullptr;
}

bool readCapabilities(MediaGraph& graph, CapabilityList& capabilities) {
    capabilities.count = 0;
    if (graph.device == nullptr) return false;
    GstCaps* caps = gst_device_get_caps(graph.device);
    if (caps == nullptr) return false;
    const guint size = gst_caps_get_size(caps);
    for (guint i = 0; i < size && capabilities.count < kMaxCapabilities; ++i) {
        const GstStructure* structure = gst_caps_get_structure(caps, i);
        VideoCapability& entry = capabilities.entries[capabilities.count];
        entry.index = capabilities.count++;
        int width = -1;
        int height = -1;
        if (!gst_structure_get_int(structure, "width", &width)) width = -1;
        if (!gst_structure_get_int(structure, "height", &height)) height = -1;
        entry.width = width;
        entry.height = height;
        highestFrameRate(structure, entry.fpsNumerator, entry.fpsDenominator);
        gchar* text = gst_structure_to_string(structure);
        if (std::strlen(text) < sizeof entry.description)
            std::snprintf(entry.description, sizeof entry.description, "%s", text);
        else
            entry.width = -1;  // cannot be asked for again whole, so it is passed over
        g_free(text);
    }
    gst_caps_unref(caps);
    return true;
}

ResultCode createDeviceSource(Device& device, Source*& source, Failure& failure) {
    GstElement* element = gst_device_create_element(gstDevice(&device), nullptr);
    if (element != nullptr) {
        source = new Source{element, GST_DEVICE(gst_object_ref(gstDevice(&device)))};
        return kOk;
    }
    gchar* displayName = gst_device_get_display_name(gstDevice(&device));
    setFailure(failure, makeResult(kFacilityLayer, kNoDeviceElement), "device \"%s\" gave no source element",
               displayName != nullptr ? displayName : "");
    g_free(displayName);
    return failure.code;
}

SourceKind classifySource(const char* text) {
    if (std::strstr(text, "://") != nullptr && gst_uri_is_valid(text)) return SourceKind::uri;
    struct stat status;
    if (stat(text, &status) == 0 && S_ISREG(status.st_mode)) return SourceKind::file;
    return SourceKind::device;
}

bool showsFilesAndUris() { return true; }

ResultCode createUriSource(const char* text, SourceKind kind, Source*& source, Failure& failure) {
    source = nullptr;
    gchar* uri = nullptr;
    if (kind == SourceKind::file) {
        GError* error = nullptr;
        uri = gst_filename_to_uri(text, &error);
        if (uri == nullptr) {
            setFailureFromError(failure, error, text);
            g_clear_error(&error);
            return failure.code;
        }
    } else {
        uri = g_strdup(text);
    }
    GstElement* decoder = makeElement("uridecodebin", "gstreamer1.0-plugins-base", failure);
    if (decoder != nullptr) {
        GstCaps* videoOnly = gst_caps_from_string("video/x-raw");
        g_object_set(decoder, "uri", uri, "caps", videoOnly, "expose-all-streams", FALSE, nullptr);
        gst_caps_unref(videoOnly);
    }
    g_free(uri);
    if (decoder == nullptr) return failure.code;
    source = new Source{decoder, nullptr};
    return kOk;
}

ResultCode createGraph(MediaGraph*& created, const GraphSetup& setup, Failure& failure) {
    created = takeGraphSlot();
    if (created == nullptr) {
        setFailure(failure, makeResult(kFacilityLayer, kNotSet), "more than %d capture graphs at once", kGraphCapacity);
        return failure.code;
    }
    MediaGraph& graph = *created;
    graph.pipeline = gst_pipeline_new(nullptr);
    if (graph.pipeline == nullptr) {
        setFailure(failure, makeResult(kFacilityLayer, kMissingElement), "gst_pipeline_new gave no pipeline");
        return failure.code;
    }
    gst_object_ref_sink(graph.pipeline);
    graph.bus = gst_pipeline_get_bus(GST_PIPELINE(graph.pipeline));
    if (graph.bus == nullptr) {
        setFailure(failure, makeResult(kFacilityLayer, kNotSet), "the pipeline has no bus");
        return failure.code;
    }
    graph.noticeContext.store(setup.noticeContext, std::memory_order_relaxed);
    graph.eventNotice.store(setup.eventNotice, std::memory_order_release);
    gst_bus_set_sync_handler(graph.bus, noticeMessage, &graph, nullptr);
    return kOk;
}

ResultCode addConverters(MediaGraph& graph, int32_t capacityWidth, int32_t capacityHeight, Failure& failure) {
    graph.converter = makeElement("videoconvert", "gstreamer1.0-plugins-base", failure);
    if (graph.converter == nullptr || !addToGraph(graph, graph.converter, failure)) return failure.code;
    graph.scaler = makeElement("videoscale", "gstreamer1.0-plugins-base", failure);
    if (graph.scaler == nullptr || !addToGraph(graph, graph.scaler, failure)) return failure.code;
    graph.grabberFormat = makeElement("capsfilter", "libgstreamer1.0-0", failure);
    if (graph.grabberFormat == nullptr || !addToGraph(graph, graph.grabberFormat, failure)) return failure.code;
    // Square pixels make the scaler keep the picture's shape while it fits
    // a larger frame into the capacity; smaller frames pass unscaled.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", "width", GST_TYPE_INT_RANGE, 1,
                                        capacityWidth, "height", GST_TYPE_INT_RANGE, 1, capacityHeight,
                                        "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(graph.grabberFormat, "caps", caps, nullptr);
    gst_caps_unref(caps);
    return kOk;
}

ResultCode addSource(MediaGraph& graph, Source*& opened, bool live, Failure& failure) {
    GstElement* source = opened->element;
    graph.device = opened->device;
    delete opened;
    opened = nullptr;
    gst_object_ref_sink(source);
    if (!gst_bin_add(GST_BIN(graph.pipeline), source)) {
        setFailure(failure, makeResult(kFacilityLayer, kNotAdded), "the pipeline refused source %s",
                   GST_ELEMENT_NAME(source));
        gst_object_unref(source);
        return failure.code;
    }
    graph.source = source;
    gst_object_unref(source);  // the pipeline holds it now
    graph.liveSource = live;
    if (gst_element_set_state(source, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        takeErrorMessage(graph, failure, "the source could not be opened");
        return failure.code;
    }
    return kOk;
}

ResultCode addGrabber(MediaGraph& graph, FrameHandler handler, void* context, Failure& failure) {
    graph.grabber = makeElement("appsink", "gstreamer1.0-plugins-base", failure);
    if (graph.grabber == nullptr || !addToGraph(graph, graph.grabber, failure)) return failure.code;
    graph.frameHandler = handler;
    graph.handlerContext = context;
    // The sink keeps no frame of its own and waits for each frame's time,
    // so files play at their own rate.
    g_object_set(graph.grabber, "sync", TRUE, "enable-last-sample", FALSE, "max-buffers", 1u, "emit-signals", FALSE,
                 nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = deliverSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(graph.grabber), &callbacks, &graph, nullptr);
    return kOk;
}

ResultCode renderStream(MediaGraph& graph, const VideoCapability* chosen, Failure& failure) {
    if (graph.source == nullptr || graph.converter == nullptr || graph.grabber == nullptr) {
        setFailure(failure, makeResult(kFacilityLayer, kNotSet), "the pipeline lacks a source, converter or sink");
        return failure.code;
    }
    if (graph.liveSource) {
        GstElement* upstream = graph.source;
        if (chosen != nullptr) {
            GstCaps* caps = gst_caps_from_string(chosen->description);
            if (caps == nullptr || gst_caps_get_size(caps) != 1) {
                if (caps != nullptr) gst_caps_unref(caps);
                setFailure(failure, makeResult(kFacilityLayer, kLinkRefused), "unreadable device format %s",
                           chosen->description);
                return failure.code;
            }
            if (chosen->fpsNumerator > 0)
                gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, chosen->fpsNumerator,
                                    chosen->fpsDenominator, nullptr);
            graph.sourceFormat = makeElement("capsfilter", "libgstreamer1.0-0", failure);
            if (graph.sourceFormat != nullptr) g_object_set(graph.sourceFormat, "caps", caps, nullptr);
            gst_caps_unref(caps);
            if (graph.sourceFormat == nullptr || !addToGraph(graph, graph.sourceFormat, failure)) return failure.code;
            if (!linkPair(upstream, graph.sourceFormat, failure)) return failure.code;
            upstream = graph.sourceFormat;
        }
        graph.decoder = makeElement("decodebin", "gstreamer1.0-plugins-base", failure);
        if (graph.decoder == nullptr || !addToGraph(graph, graph.decoder, failure)) return failure.code;
        if (!linkPair(upstream, graph.decoder, failure)) return failure.code;
        g_signal_connect(graph.decoder, "pad-added", G_CALLBACK(linkDecodedPad), &graph);
    } else {
        g_signal_connect(graph.source, "pad-added", G_CALLBACK(linkDecodedPad), &graph);
    }
    if (!linkPair(graph.converter, graph.scaler, failure) || !linkPair(graph.scaler, graph.grabberFormat, failure) ||
        !linkPair(graph.grabberFormat, graph.grabber, failure))
        return failure.code;
    return kOk;
}

// A camera may give a frame rate of 0 for a variable one; only a file or a
// stream is a still picture.
bool showsStillPicture(const MediaGraph* graph) {
    return graph != nullptr && !graph->liveSource && graph->stillPicture.load(std::memory_order_acquire);
}

void describeSourceFormat(const MediaGraph* graph, char* text, size_t size) {
    if (size == 0) return;
    text[0] = '\0';
    if (graph == nullptr || graph->sourceFormat == nullptr) return;
    GstCaps* caps = nullptr;
    g_object_get(graph->sourceFormat, "caps", &caps, nullptr);
    if (caps == nullptr) return;
    gchar* described = gst_caps_to_string(caps);
    std::snprintf(text, size, "%s", described);
    g_free(described);
    gst_caps_unref(caps);
}

uint32_t graphAddress(const MediaGraph& graph) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(graph.pipeline));
}

// The pipeline takes the registration's name too, so its graph dumps carry it.
ResultCode registerGraph(MediaGraph& graph, const char* name, Failure& failure) {
    std::snprintf(graph.name, sizeof graph.name, "%s", name);
    if (graph.pipeline != nullptr) gst_object_set_name(GST_OBJECT(graph.pipeline), name);
    return registerGraphFile(name, graph.registration, sizeof graph.registration, failure);
}

void describeRegistration(const MediaGraph* graph, char* text, size_t size) {
    if (size > 0) std::snprintf(text, size, "%s", graph != nullptr ? graph->registration : "");
}

ResultCode runGraph(MediaGraph& graph, Failure& failure) {
    if (graph.pipeline == nullptr) {
        setFailure(failure, makeResult(kFacilityLayer, kNotSet), "no pipeline");
        return failure.code;
    }
    if (gst_element_set_state(graph.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return kOk;
    takeErrorMessage(graph, failure, "the pipeline refused to play");
    return failure.code;
}

ResultCode stopGraph(MediaGraph& graph, Failure& failure) {
    if (graph.pipeline == nullptr) {
        setFailure(failure, makeResult(kFacilityLayer, kNotSet), "no pipeline");
        return failure.code;
    }
    // A live device stops streaming in the ready state; a file only pauses
    // so that it goes on where it stopped.
    const GstState target = graph.liveSource ? GST_STATE_READY : GST_STATE_PAUSED;
    if (gst_element_set_state(graph.pipeline, target) != GST_STATE_CHANGE_FAILURE) return kOk;
    takeErrorMessage(graph, failure, "the pipeline refused to stop");
    return failure.code;
}

bool takeGraphEvent(MediaGraph& graph, GraphEvent& event) {
    event.kind = GraphEventKind::none;
    if (graph.bus == nullptr) return false;
    GstMessage* message = gst_bus_pop(graph.bus);
    if (message == nullptr) return false;
    event.kind = GraphEventKind::other;
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
        event.kind = GraphEventKind::endOfStream;
        break;
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            gst_message_parse_error(message, &error, &debug);
            event.kind = GraphEventKind::error;
        } else {
            gst_message_parse_warning(message, &error, &debug);
            event.kind = GraphEventKind::warning;
        }
        setFailureFromError(event.failure, error, GST_MESSAGE_SRC_NAME(message));
        g_clear_error(&error);
        g_free(debug);
        break;
    }
    case GST_MESSAGE_LATENCY:
        gst_bin_recalculate_latency(GST_BIN(graph.pipeline));
        break;
    case GST_MESSAGE_CLOCK_LOST:
        gst_element_set_state(graph.pipeline, GST_STATE_PAUSED);
        gst_element_set_state(graph.pipeline, GST_STATE_PLAYING);
        break;
    case GST_MESSAGE_STATE_CHANGED:
        if (GST_MESSAGE_SRC(message) == GST_OBJECT(graph.pipeline)) {
            GstState oldState, newState, pending;
            gst_message_parse_state_changed(message, &oldState, &newState, &pending);
            if (newState == GST_STATE_PLAYING)
                gst_debug_bin_to_dot_file(GST_BIN(graph.pipeline), GST_DEBUG_GRAPH_SHOW_ALL, graph.name);
        }
        break;
    default:
        break;
    }
    gst_message_unref(message);
    return true;
}

void stopGraphNotices(MediaGraph& graph) {
    graph.eventNotice.store(nullptr, std::memory_order_release);
    if (graph.bus == nullptr) return;
    gst_bus_set_sync_handler(graph.bus, nullptr, nullptr, nullptr);
    gst_bus_set_flushing(graph.bus, TRUE);
}

void releaseMediaGraph(MediaGraph*& released) {
    if (released == nullptr) return;
    MediaGraph& graph = *released;
    unregisterGraphFile(graph.registration);
    if (graph.pipeline != nullptr) gst_element_set_state(graph.pipeline, GST_STATE_NULL);
    if (graph.bus != nullptr) {
        gst_bus_set_sync_handler(graph.bus, nullptr, nullptr, nullptr);
        gst_object_unref(graph.bus);
    }
    if (graph.pipeline != nullptr) gst_object_unref(graph.pipeline);
    if (graph.device != nullptr) gst_object_unref(graph.device);
    {
        // The last frame's call has ended once the lock is had.
        std::lock_guard<std::mutex> streaming(graph.streamLock);
        if (graph.frameCaps != nullptr) gst_caps_unref(graph.frameCaps);
        clearGraph(graph);
    }
    graph.inUse = false;
    released = nullptr;
}

} // namespace facescan::platform
