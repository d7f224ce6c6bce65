#include "io/video_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/riff/riff.h>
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
    std::mutex mutex;                  // guards the two texts and the resumptions below
    std::string undecodableVideo;      // the type of a video stream no decoder is installed for
    std::string linkFailure;
    std::vector<GstClockTime> resumptions; // where a demuxer's video went on after lost data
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

// A demuxer marks the first packet after data it lost.  Ogg's then times
// the packets by counting on from the last packet it had, until a page
// tells their true place: the frames up to there carry the times of the
// frames that are missing.  The reading thread learns where that began.
GstPadProbeReturn noteResumption(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    static const GQuark flowing = g_quark_from_static_string("facescan-stream-flowing");
    const bool discont = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    // A stream's first packets are marked too, until it runs.
    if (g_object_get_qdata(G_OBJECT(pad), flowing) == nullptr) {
        if (!discont) g_object_set_qdata(G_OBJECT(pad), flowing, GINT_TO_POINTER(1));
        return GST_PAD_PROBE_OK;
    }
    if (!discont) return GST_PAD_PROBE_OK;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const bool video = isVideo(caps);
    if (caps != nullptr) gst_caps_unref(caps);
    if (!video) return GST_PAD_PROBE_OK;
    auto* links = static_cast<StreamLinks*>(data);
    std::lock_guard<std::mutex> lock(links->mutex);
    links->resumptions.push_back(GST_BUFFER_PTS(buffer));
    return GST_PAD_PROBE_OK;
}

void watchDemuxedPad(GstElement*, GstPad* pad, gpointer data) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, noteResumption, data, nullptr);
}

void watchDemuxer(GstBin*, GstBin*, GstElement* element, gpointer data) {
    const gchar* klass = gst_element_get_metadata(element, GST_ELEMENT_METADATA_KLASS);
    if (klass != nullptr && std::strstr(klass, "Demux") != nullptr)
        g_signal_connect(element, "pad-added", G_CALLBACK(watchDemuxedPad), data);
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
    g_signal_connect(decode, "deep-element-added", G_CALLBACK(watchDemuxer), decoder.links.get());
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

// Where the frame starts in the file's own time, and how long it lasts: its
// duration, else one frame at the stream's rate; 0 when neither is known.
void frameTimes(GstSample* sample, int64_t& start, GstClockTime& length) {
    start = -1;
    length = 0;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    const GstSegment* segment = gst_sample_get_segment(sample);
    if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return;
    GstClockTime time = GST_BUFFER_PTS(buffer);
    if (segment != nullptr && segment->format == GST_FORMAT_TIME)
        time = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, time);
    if (!GST_CLOCK_TIME_IS_VALID(time)) return;
    start = int64_t(time);
    GstClockTime own = GST_BUFFER_DURATION(buffer);
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!GST_CLOCK_TIME_IS_VALID(own) && caps != nullptr && gst_video_info_from_caps(&info, caps) &&
        GST_VIDEO_INFO_FPS_N(&info) > 0)
        own = gst_util_uint64_scale(GST_SECOND, guint64(GST_VIDEO_INFO_FPS_D(&info)),
                                    guint64(GST_VIDEO_INFO_FPS_N(&info)));
    if (GST_CLOCK_TIME_IS_VALID(own)) length = own;
}

// How much of an AVI's head is read for its header list: the stream
// headers come first and take a few kilobytes.
constexpr size_t kAviHeadBytes = 256 * 1024;

std::vector<uint8_t> fileHead(const std::string& path, size_t limit) {
    std::vector<uint8_t> head;
    // Only a regular file is read again; it was opened once already.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return head;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        head.resize(limit);
        size_t filled = 0;
        while (filled < limit) {
            const ssize_t got = ::read(fd, head.data() + filled, limit - filled);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            filled += size_t(got);
        }
        head.resize(filled);
    }
    ::close(fd);
    return head;
}

struct BufferRef {
    void operator()(GstBuffer* buffer) const { gst_buffer_unref(buffer); }
};
using BufferHandle = std::unique_ptr<GstBuffer, BufferRef>;

// The next chunk of list, from offset on, that is a LIST of the given type;
// offset is left after it.
BufferHandle nextList(GstElement* reader, GstBuffer* list, guint& offset, guint32 type) {
    guint32 fourcc = 0;
    GstBuffer* chunk = nullptr;
    while (gst_riff_parse_chunk(reader, list, &offset, &fourcc, &chunk)) {
        BufferHandle held(chunk);
        chunk = nullptr;
        guint32 listType = 0;
        if (fourcc == GST_RIFF_TAG_LIST && held && gst_buffer_get_size(held.get()) >= 4 &&
            gst_buffer_extract(held.get(), 0, &listType, 4) == 4 && GUINT32_FROM_LE(listType) == type)
            return held;
    }
    return nullptr;
}

// The length of the first video stream as its AVI stream header gives it:
// frames times the frame duration; NONE when the header does not say.
GstClockTime videoStreamLength(GstElement* reader, GstBuffer* file) {
    guint offset = 12;
    BufferHandle headers = nextList(reader, file, offset, GST_RIFF_LIST_hdrl);
    if (!headers) return GST_CLOCK_TIME_NONE;
    for (guint at = 4;;) {
        BufferHandle stream = nextList(reader, headers.get(), at, GST_RIFF_LIST_strl);
        if (!stream) return GST_CLOCK_TIME_NONE;
        guint inner = 4;
        guint32 fourcc = 0;
        GstBuffer* chunk = nullptr;
        if (!gst_riff_parse_chunk(reader, stream.get(), &inner, &fourcc, &chunk)) continue;
        if (fourcc != GST_RIFF_TAG_strh) {
            if (chunk != nullptr) gst_buffer_unref(chunk);
            continue;
        }
        gst_riff_strh* header = nullptr;
        // Takes the chunk, and gives a header of its own to free.
        if (!gst_riff_parse_strh(reader, chunk, &header)) continue;
        GstClockTime duration = GST_CLOCK_TIME_NONE;
        const bool video = header->type == GST_RIFF_FCC_vids;
        if (video && header->rate > 0 && header->scale > 0 && header->length > 0)
            duration = gst_util_uint64_scale(guint64(header->length) * header->scale, GST_SECOND, header->rate);
        g_free(header);
        if (video) return duration;
    }
}

// The same for a file on disk; NONE for any file but an AVI.
GstClockTime aviDeclaredDuration(const std::string& path) {
    const std::vector<uint8_t> head = fileHead(path, kAviHeadBytes);
    // The RIFF reader would post an error for any other kind of file.
    if (head.size() < 12 || std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "AVI ", 4) != 0)
        return GST_CLOCK_TIME_NONE;
    // The reader logs in the name of an element; an empty bin of its own
    // keeps it apart from the decoding pipeline and its bus.
    GstElement* reader = GST_ELEMENT(gst_object_ref_sink(gst_bin_new("avi-header")));
    BufferHandle file(gst_buffer_new_memdup(head.data(), head.size()));
    const GstClockTime duration = videoStreamLength(reader, file.get());
    gst_object_unref(reader);
    return duration;
}

// Numbers the frames by their timestamps and notes where frames are
// missing.  Each frame is expected where the one before it ends, so a
// stream whose frames last unequally is not mistaken for a damaged one;
// a frame that comes more than half a frame late follows a gap of as many
// frames as fit into it.
class FrameNumbering {
public:
    // The number of the frame that starts at start and lasts length.
    int64_t next(int64_t start, GstClockTime length) {
        int64_t index = last_ + 1;
        lastGap_ = 0;
        if (start >= 0 && last_ < 0 && length > 0) {
            index = int64_t((GstClockTime(start) + length / 2) / length);
        } else if (start >= 0 && lastStart_ >= 0 && lastLength_ > 0 && start > lastStart_) {
            const GstClockTime step = GstClockTime(start - lastStart_);
            const int64_t frames = int64_t((step + lastLength_ / 2) / lastLength_);
            lastGap_ = std::max<int64_t>(frames - 1, 0);
            if (lastGap_ > 0) noteGap(last_ + 1, last_ + lastGap_, lastStart_ + int64_t(lastLength_));
            index = last_ + 1 + lastGap_;
        }
        last_ = index;
        if (start >= 0) {
            lastStart_ = start;
            lastLength_ = length;
        }
        return index;
    }

    int64_t delivered() const { return last_ + 1; }
    // Frames missing just before the last one numbered.
    int64_t lastGap() const { return lastGap_; }

    // The last gap began that many frames, lasting that long, earlier:
    // the frames numbered since it was due belong after it.
    void moveLastGapBack(int64_t frames, GstClockTime time) {
        if (gaps_ != 1) return;
        firstGap_.from -= frames;
        firstGap_.to -= frames;
        firstGap_.at -= int64_t(time);
    }
    GstClockTime lastEnd() const {
        return lastStart_ >= 0 ? GstClockTime(lastStart_) + lastLength_ : GST_CLOCK_TIME_NONE;
    }
    GstClockTime lastLength() const { return lastLength_; }

    // Empty when no frame is missing.
    std::string gapText() const {
        if (missing_ == 0) return {};
        std::string text = frameRange(firstGap_) + " (from " + seconds(GstClockTime(firstGap_.at)) + ") " +
                           (firstGap_.from == firstGap_.to ? "is" : "are") + " missing";
        if (gaps_ > 1)
            text += ", and " + std::to_string(missing_ - (firstGap_.to - firstGap_.from + 1)) + " more in " +
                    std::to_string(gaps_ - 1) + (gaps_ == 2 ? " other place" : " other places");
        return text + ": the file is damaged";
    }

private:
    struct Gap {
        int64_t from = 0, to = 0;
        int64_t at = 0;  // stream time where the first missing frame was due
    };

    static std::string frameRange(const Gap& gap) {
        if (gap.from == gap.to) return "frame " + std::to_string(gap.from);
        return "frames " + std::to_string(gap.from) + " to " + std::to_string(gap.to);
    }

    void noteGap(int64_t from, int64_t to, int64_t at) {
        if (gaps_++ == 0) firstGap_ = Gap{from, to, at};
        missing_ += to - from + 1;
    }

    int64_t last_ = -1;
    int64_t lastStart_ = -1;
    GstClockTime lastLength_ = 0;
    int64_t lastGap_ = 0;
    int64_t gaps_ = 0, missing_ = 0;
    Gap firstGap_;
};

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

std::string afterFrames(const FrameNumbering& numbering) {
    if (numbering.delivered() == 0) return "before the first frame: ";
    return "after frame " + std::to_string(numbering.delivered() - 1) + ": ";
}

// Frames held back after a demuxer lost data, until their true place is
// known: a gap in the timestamps that follow moves them after it, and
// frames that run on without one were timed right.  The bounds keep the
// memory to a few dozen frames.
constexpr size_t kMaxHeldFrames = 32;
constexpr size_t kMaxHeldBytes = size_t(64) << 20;

// Whether a demuxer resumed after lost data at or before this frame, which
// has the given time as the sink received it.
bool resumedBefore(StreamLinks& links, GstClockTime pts) {
    std::lock_guard<std::mutex> lock(links.mutex);
    const auto reached = std::remove_if(links.resumptions.begin(), links.resumptions.end(),
                                        [pts](GstClockTime at) { return at <= pts; });
    const bool any = reached != links.resumptions.end();
    links.resumptions.erase(reached, links.resumptions.end());
    return any;
}

GstClockTime samplePts(GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    return buffer != nullptr ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
}

class HeldFrames {
public:
    bool holding() const { return holding_; }
    void start() { holding_ = true; }

    // Keeps the frame; false once the bounds are reached, when the frames
    // are to go out as they are.
    bool keep(VideoFrame& frame, GstClockTime length) {
        bytes_ += frame.image.pixels.size();
        frames_.push_back(Held{std::move(frame), length});
        return frames_.size() < kMaxHeldFrames && bytes_ < kMaxHeldBytes;
    }

    // Frames held, and the time they cover.
    int64_t count() const { return int64_t(frames_.size()); }
    GstClockTime span() const {
        GstClockTime total = 0;
        for (const Held& held : frames_) total += held.length;
        return total;
    }

    // Hands the held frames on, each moved back by gap frames of its own
    // length, and stops holding.
    bool release(int64_t gap, const FrameHandler& onFrame, std::string& error) {
        holding_ = false;
        bytes_ = 0;
        std::vector<Held> frames;
        frames.swap(frames_);
        for (Held& held : frames) {
            held.frame.index += gap;
            if (held.frame.timestamp >= 0) held.frame.timestamp += gap * int64_t(held.length);
            if (!onFrame(held.frame, error)) return false;
        }
        return true;
    }

private:
    struct Held {
        VideoFrame frame;
        GstClockTime length;
    };
    std::vector<Held> frames_;
    size_t bytes_ = 0;
    bool holding_ = false;
};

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
    // An AVI without its index is measured by what is left of it; its
    // header still tells how long it was written.
    const GstClockTime header = aviDeclaredDuration(path);
    if (GST_CLOCK_TIME_IS_VALID(header) &&
        (!GST_CLOCK_TIME_IS_VALID(decoder.declaredDuration) || header > decoder.declaredDuration))
        decoder.declaredDuration = header;
    if (gst_element_set_state(decoder.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = failureText(decoder, popError(decoder.pipeline, 0).get());
        return false;
    }
    GstAppSink* sink = GST_APP_SINK(decoder.sink);
    const int64_t declared =
        GST_CLOCK_TIME_IS_VALID(decoder.declaredDuration) ? int64_t(decoder.declaredDuration) : -1;
    FrameNumbering numbering;
    HeldFrames held;
    for (;;) {
        SampleHandle sample(gst_app_sink_try_pull_sample(sink, kPollInterval));
        if (sample == nullptr) {
            if (gst_app_sink_is_eos(sink)) break;
            MessageHandle message = popError(decoder.pipeline, 0);
            if (message == nullptr) continue;
            if (!held.release(0, onFrame, error)) return false;
            error = afterFrames(numbering) + failureText(decoder, message.get());
            return false;
        }
        VideoFrame frame;
        frame.duration = declared;
        if (!copyFrame(sample.get(), frame.image, error)) {
            if (held.release(0, onFrame, error)) error = afterFrames(numbering) + error;
            return false;
        }
        GstClockTime length;
        frameTimes(sample.get(), frame.timestamp, length);
        if (!held.holding() && resumedBefore(*decoder.links, samplePts(sample.get()))) held.start();
        frame.index = numbering.next(frame.timestamp, length);
        if (held.holding()) {
            const int64_t gap = numbering.lastGap();
            if (gap == 0) {
                if (held.keep(frame, length) || held.release(0, onFrame, error)) continue;
                return false;
            }
            numbering.moveLastGapBack(held.count(), held.span());
            if (!held.release(gap, onFrame, error)) return false;
        }
        if (!onFrame(frame, error)) return false;
    }
    if (!held.release(0, onFrame, error)) return false;
    if (numbering.delivered() == 0) {
        error = "its video stream holds no frame";
        return false;
    }
    std::string shortfall;
    const bool whole = endsWhereDeclared(decoder, numbering.lastEnd(), numbering.lastLength(), shortfall);
    error = numbering.gapText();
    if (!whole) error += (error.empty() ? "" : "; ") + shortfall;
    return error.empty();
}

} // namespace facescan::io
