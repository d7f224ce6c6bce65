#include "io/video_io.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

namespace facescan::io {

namespace {

// How long the reading thread waits for a frame before it looks for an
// error on the bus: a failed pipeline stops sending frames without ending
// the stream.
constexpr GstClockTime kPollInterval = 100 * GST_MSECOND;

// Frames the sink holds ahead of the detector.  The decoder waits once they
// are taken, so a slow detector costs time, not memory.
constexpr guint kQueuedFrames = 2;

// Where the decoder's callbacks, which run on GStreamer's streaming
// threads, leave what they found for the reading thread.
struct StreamLinks {
    GstElement* convert = nullptr;     // the video stream goes to its sink pad; owned by the pipeline
    std::atomic<int> streams{0};       // streams of the file, decodable or not
    std::atomic<bool> videoLinked{false};
    std::mutex mutex;                  // guards the two texts below
    std::string undecodableVideo;      // the type of a video stream no decoder is installed for
    std::string linkFailure;
};

// A pipeline filesrc ! decodebin ! videoconvert ! appsink, RGB frames out.
struct Decoder {
    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;        // owned by the pipeline
    std::unique_ptr<StreamLinks> links = std::make_unique<StreamLinks>();
    GstClockTime declaredDuration = GST_CLOCK_TIME_NONE;

    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    // Stopping the pipeline joins its streaming threads, so no callback can
    // reach the links after it.
    ~Decoder() {
        if (pipeline == nullptr) return;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
};

struct SampleRef {
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
using SampleHandle = std::unique_ptr<GstSample, SampleRef>;

struct MessageRef {
    void operator()(GstMessage* message) const { gst_message_unref(message); }
};
using MessageHandle = std::unique_ptr<GstMessage, MessageRef>;

std::string gstreamerText(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = "GStreamer: ";
    text += error != nullptr && error->message != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    g_free(debug);
    return text;
}

std::string seconds(GstClockTime time) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", double(time) / double(GST_SECOND));
    return text;
}

bool isVideo(GstCaps* caps) {
    if (caps == nullptr || gst_caps_get_size(caps) == 0) return false;
    return g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/");
}

void linkDecodedPad(GstElement*, GstPad* pad, gpointer data) {
    auto* links = static_cast<StreamLinks*>(data);
    links->streams++;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
    const bool video = isVideo(caps);
    if (caps != nullptr) gst_caps_unref(caps);
    // Other streams stay unlinked; the demuxer goes on while one is linked.
    if (!video) return;
    GstPad* input = gst_element_get_static_pad(links->convert, "sink");
    if (input == nullptr) return;
    if (!gst_pad_is_linked(input)) {
        const GstPadLinkReturn linked = gst_pad_link(pad, input);
        if (linked == GST_PAD_LINK_OK) {
            links->videoLinked = true;
        } else {
            std::lock_guard<std::mutex> lock(links->mutex);
            links->linkFailure = std::string("GStreamer: cannot link the decoded video: ") +
                                 gst_pad_link_get_name(linked);
        }
    }
    gst_object_unref(input);
}

// Sound is left encoded: nothing here listens to it, and a damaged sound
// track must not stop the pictures.
gboolean decodeUnlessSound(GstElement*, GstPad*, GstCaps* caps, gpointer) {
    if (caps == nullptr || gst_caps_get_size(caps) == 0) return TRUE;
    return !g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/");
}

void noteUndecodableStream(GstElement*, GstPad*, GstCaps* caps, gpointer data) {
    auto* links = static_cast<StreamLinks*>(data);
    links->streams++;
    if (!isVideo(caps)) return;
    std::lock_guard<std::mutex> lock(links->mutex);
    if (links->undecodableVideo.empty())
        links->undecodableVideo = gst_structure_get_name(gst_caps_get_structure(caps, 0));
}

GstElement* makeElement(const char* factory, std::string& error) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element == nullptr)
        error = std::string("GStreamer has no element ") + factory + "; are its plugins installed?";
    return element;
}

bool buildPipeline(const std::string& path, Decoder& decoder, std::string& error) {
    decoder.pipeline = gst_pipeline_new(nullptr);
    if (decoder.pipeline == nullptr) {
        error = "GStreamer cannot make a pipeline";
        return false;
    }
    GstElement* source = makeElement("filesrc", error);
    GstElement* decode = source ? makeElement("decodebin", error) : nullptr;
    GstElement* convert = decode ? makeElement("videoconvert", error) : nullptr;
    GstElement* sink = convert ? makeElement("appsink", error) : nullptr;
    if (sink == nullptr) {
        for (GstElement* made : {source, decode, convert}) {
            if (made == nullptr) continue;
            gst_object_ref_sink(made);
            gst_object_unref(made);
        }
        return false;
    }
    gst_bin_add_many(GST_BIN(decoder.pipeline), source, decode, convert, sink, nullptr);
    decoder.sink = sink;
    decoder.links->convert = convert;

    // The path goes to filesrc as a property, never through a pipeline
    // description, so no file name can add or change elements.
    g_object_set(source, "location", path.c_str(), nullptr);
    GstCaps* rgb = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", nullptr);
    g_object_set(sink, "caps", rgb, "sync", FALSE, "max-buffers", kQueuedFrames, "drop", FALSE,
                 "enable-last-sample", FALSE, nullptr);
    gst_caps_unref(rgb);
    g_signal_connect(decode, "pad-added", G_CALLBACK(linkDecodedPad), decoder.links.get());
    g_signal_connect(decode, "unknown-type", G_CALLBACK(noteUndecodableStream), decoder.links.get());
    g_signal_connect(decode, "autoplug-continue", G_CALLBACK(decodeUnlessSound), nullptr);
    if (!gst_element_link(source, decode) || !gst_element_link(convert, sink)) {
        error = "GStreamer cannot link the decoding pipeline";
        return false;
    }
    return true;
}

// The bus's error, if any, told in terms of the streams the file has.
std::string failureText(Decoder& decoder, GstMessage* message) {
    std::string text = message != nullptr ? gstreamerText(message) : "GStreamer stopped without saying why";
    StreamLinks& links = *decoder.links;
    std::lock_guard<std::mutex> lock(links.mutex);
    if (!links.linkFailure.empty()) return links.linkFailure;
    if (!links.undecodableVideo.empty())
        return "no decoder is installed for its video (" + links.undecodableVideo + "); " + text;
    if (!links.videoLinked && links.streams > 0) return "it holds no video stream; " + text;
    return text;
}

MessageHandle popError(GstElement* pipeline, GstClockTime wait) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, wait, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    return MessageHandle(message);
}

void recordDuration(Decoder& decoder) {
    gint64 duration = -1;
    if (gst_element_query_duration(decoder.pipeline, GST_FORMAT_TIME, &duration) && duration > 0)
        decoder.declaredDuration = GstClockTime(duration);
}

// Builds the pipeline and runs it up to its first frame, which the sink
// holds; by then the container has told its length, if it knows it.
bool openDecoder(const std::string& path, Decoder& decoder, std::string& error) {
    if (!buildPipeline(path, decoder, error)) return false;
    const GstStateChangeReturn change = gst_element_set_state(decoder.pipeline, GST_STATE_PAUSED);
    if (change == GST_STATE_CHANGE_FAILURE) {
        error = failureText(decoder, popError(decoder.pipeline, 0).get());
        return false;
    }
    if (change == GST_STATE_CHANGE_ASYNC) {
        GstBus* bus = gst_element_get_bus(decoder.pipeline);
        MessageHandle message(gst_bus_timed_pop_filtered(
            bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR)));
        gst_object_unref(bus);
        if (message == nullptr || GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
            error = failureText(decoder, message.get());
            return false;
        }
    }
    recordDuration(decoder);
    return true;
}

bool frameInfo(GstSample* sample, GstVideoInfo& info, std::string& error) {
    GstCaps* caps = gst_sample_get_caps(sample);
    if (caps == nullptr || !gst_video_info_from_caps(&info, caps) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_RGB) {
        error = "GStreamer gave a frame in a format other than the RGB asked for";
        return false;
    }
    const int width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
    if (width <= 0 || height <= 0 || int64_t(width) * height > kMaxDecodedPixels) {
        error = "a frame of " + std::to_string(width) + " x " + std::to_string(height) + " pixels, more than the " +
                std::to_string(kMaxDecodedPixels) + " that are decoded at most";
        return false;
    }
    return true;
}

// Copies the frame row by row: GStreamer pads each row to its stride.
bool copyFrame(GstSample* sample, RgbImage& image, std::string& error) {
    GstVideoInfo info;
    if (!frameInfo(sample, info, error)) return false;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoFrame frame;
    // Mapping checks that the buffer holds every row the format claims.
    if (buffer == nullptr || !gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        error = "GStreamer gave a frame that is shorter than its size";
        return false;
    }
    image.width = GST_VIDEO_INFO_WIDTH(&info);
    image.height = GST_VIDEO_INFO_HEIGHT(&info);
    const size_t rowBytes = size_t(image.width) * 3;
    image.pixels.resize(rowBytes * size_t(image.height));
    const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const size_t stride = size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
    for (int y = 0; y < image.height; ++y)
        std::memcpy(image.pixels.data() + size_t(y) * rowBytes, data + size_t(y) * stride, rowBytes);
    gst_video_frame_unmap(&frame);
    return true;
}

// Where the frame starts in the file's own time, and where it ends: its
// duration, else one frame at the stream's rate.
void frameTimes(GstSample* sample, int64_t& start, GstClockTime& end) {
    start = -1;
    end = GST_CLOCK_TIME_NONE;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    const GstSegment* segment = gst_sample_get_segment(sample);
    if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return;
    GstClockTime time = GST_BUFFER_PTS(buffer);
    if (segment != nullptr && segment->format == GST_FORMAT_TIME)
        time = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, time);
    if (!GST_CLOCK_TIME_IS_VALID(time)) return;
    start = int64_t(time);
    GstClockTime length = GST_BUFFER_DURATION(buffer);
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!GST_CLOCK_TIME_IS_VALID(length) && caps != nullptr && gst_video_info_from_caps(&info, caps) &&
        GST_VIDEO_INFO_FPS_N(&info) > 0)
        length = gst_util_uint64_scale(GST_SECOND, guint64(GST_VIDEO_INFO_FPS_D(&info)),
                                       guint64(GST_VIDEO_INFO_FPS_N(&info)));
    end = GST_CLOCK_TIME_IS_VALID(length) ? time + length : time;
}

// The demuxers treat a file that stops early as one that ends there.  The
// length a container declares is that of its longest stream, so with other
// streams beside the video a second more is allowed than the two frames'
// rounding a lone video gets.
bool endsWhereDeclared(const Decoder& decoder, GstClockTime lastEnd, GstClockTime frameLength,
                       std::string& error) {
    if (!GST_CLOCK_TIME_IS_VALID(decoder.declaredDuration) || !GST_CLOCK_TIME_IS_VALID(lastEnd)) return true;
    GstClockTime allowed = 2 * frameLength;
    if (decoder.links->streams > 1) allowed += GST_SECOND;
    if (lastEnd + allowed >= decoder.declaredDuration) return true;
    error = "the video stops at " + seconds(lastEnd) + ", before the " + seconds(decoder.declaredDuration) +
            " its file declares: the file is truncated or damaged";
    return false;
}

std::string afterFrames(int64_t count) {
    if (count == 0) return "before the first frame: ";
    return "after frame " + std::to_string(count - 1) + ": ";
}

} // namespace

bool startVideoDecoding(std::string& error) {
    GError* failure = nullptr;
    if (gst_init_check(nullptr, nullptr, &failure)) return true;
    error = std::string("GStreamer does not start: ") +
            (failure != nullptr && failure->message != nullptr ? failure->message : "no reason given");
    g_clear_error(&failure);
    return false;
}

void stopVideoDecoding() { gst_deinit(); }

bool probeVideo(const std::string& path, ImageSize& size, std::string& error) {
    Decoder decoder;
    if (!openDecoder(path, decoder, error)) return false;
    SampleHandle first(gst_app_sink_try_pull_preroll(GST_APP_SINK(decoder.sink), 0));
    if (first == nullptr) {
        error = "its video stream holds no frame";
        return false;
    }
    GstVideoInfo info;
    if (!frameInfo(first.get(), info, error)) return false;
    size = ImageSize{GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info)};
    return true;
}

bool decodeVideo(const std::string& path, const FrameHandler& onFrame, std::string& error) {
    Decoder decoder;
    if (!openDecoder(path, decoder, error)) return false;
    if (gst_element_set_state(decoder.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = failureText(decoder, popError(decoder.pipeline, 0).get());
        return false;
    }
    GstAppSink* sink = GST_APP_SINK(decoder.sink);
    VideoFrame frame;
    GstClockTime lastEnd = GST_CLOCK_TIME_NONE, lastLength = 0;
    for (;;) {
        SampleHandle sample(gst_app_sink_try_pull_sample(sink, kPollInterval));
        if (sample == nullptr) {
            if (gst_app_sink_is_eos(sink)) break;
            MessageHandle message = popError(decoder.pipeline, 0);
            if (message == nullptr) continue;
            error = afterFrames(frame.index) + failureText(decoder, message.get());
            return false;
        }
        if (!copyFrame(sample.get(), frame.image, error)) {
            error = afterFrames(frame.index) + error;
            return false;
        }
        GstClockTime end;
        frameTimes(sample.get(), frame.timestamp, end);
        if (GST_CLOCK_TIME_IS_VALID(end)) {
            lastLength = frame.timestamp >= 0 ? end - GstClockTime(frame.timestamp) : 0;
            lastEnd = end;
        }
        if (!onFrame(frame, error)) return false;
        ++frame.index;
    }
    if (frame.index == 0) {
        error = "its video stream holds no frame";
        return false;
    }
    return endsWhereDeclared(decoder, lastEnd, lastLength, error);
}

} // namespace facescan::io
