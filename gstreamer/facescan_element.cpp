// The facescan element: a video filter that finds the faces of each frame
// in place, posts them on the bus as an element message named "facescan"
// and attaches one region-of-interest meta per face to the buffer; with
// draw=true it also draws the boxes and the thumbnail strip into the frame.
//
// The message (one per frame, faces or not):
//   facescan, timestamp=(guint64), stream-time=(guint64), running-time=(guint64),
//             duration=(guint64), faces=(GstValueList){ face, ... }
// each face a structure
//   face, x=(uint), y=(uint), width=(uint), height=(uint),
//         left=(double), top=(double), right=(double), bottom=(double),
//         score=(float), confidence=(float)
// x, y, width, height being the box in whole pixels within the frame and
// left to bottom its exact edges, pixel i spanning [i, i + 1).  The meta
// of each face has roi type "face", the same whole-pixel box, and a param
// structure "facescan" with the exact edges, the score and the confidence.
#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/gstvideometa.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "facescan/facescan.h"
#include "gstreamer/frame_search.h"

namespace {

using facescan::gst::FrameRows;
using facescan::gst::FrameSearch;
using facescan::gst::PixelLayout;
using facescan::io::StillDetection;

GST_DEBUG_CATEGORY_STATIC(facescanDebug);
// GStreamer's logging macros, including the ones inside GST_ELEMENT_ERROR, write to the category
// named here; initPlugin sets it up before the element can be created.
#define GST_CAT_DEFAULT facescanDebug

// Every format listed here needs its layout in layoutOf, whose default case treats a pixel as one
// grey byte.
constexpr const char* kFormats = "{ RGB, BGR, xRGB, RGBx, BGRx, GRAY8 }";

// GObject reserves property number 0, so the numbering starts at 1.
enum Property { propModel = 1, propBias, propDraw, propThreads };

// The values behind the element's properties. The streaming thread works on a copy, taken once per
// frame.
struct Settings {
    std::string model;
    int bias = 0;
    bool draw = false;
    int threads = 1;
};

} // namespace

// The element's instance.  The settings are written by the application's
// thread and read by the streaming thread, under the object lock; the
// search is the streaming thread's alone.
struct GstFacescan {
    // The parent must stay the first member, because GObject and GStreamer use a pointer to the
    // instance as a pointer to its parent type.
    GstVideoFilter parent;
    // GObject allocates the instance as raw zeroed memory and runs no C++ constructors, so the C++
    // members are pointers, created in gst_facescan_init and deleted in finalizeElement.
    Settings* settings;
    FrameSearch* search;
    // The faces of the current frame, in a vector kept from frame to frame.
    std::vector<StillDetection>* faces;
};

struct GstFacescanClass {
    GstVideoFilterClass parent;
};

G_BEGIN_DECLS
GType gst_facescan_get_type(void);
G_END_DECLS

G_DEFINE_TYPE(GstFacescan, gst_facescan, GST_TYPE_VIDEO_FILTER)

namespace {

GstFacescan* asFacescan(gpointer object) {
    return reinterpret_cast<GstFacescan*>(object);
}

// Copies the settings under the lock, so the lock is not held during a search and one frame sees
// one consistent set. A property changed in the middle of a frame takes effect at the next.
Settings currentSettings(GstFacescan* self) {
    GST_OBJECT_LOCK(self);
    Settings copy = *self->settings;
    GST_OBJECT_UNLOCK(self);
    return copy;
}

// The layout is the bytes per pixel, then the offsets of red, green and blue: BGRx is {4, 2, 1,
// 0}. Of the accepted formats GRAY8 alone reaches the default, where all three colours read the
// same byte.
PixelLayout layoutOf(GstVideoFormat format) {
    switch (format) {
    case GST_VIDEO_FORMAT_RGB: return {3, 0, 1, 2};
    case GST_VIDEO_FORMAT_BGR: return {3, 2, 1, 0};
    case GST_VIDEO_FORMAT_xRGB: return {4, 1, 2, 3};
    case GST_VIDEO_FORMAT_RGBx: return {4, 0, 1, 2};
    case GST_VIDEO_FORMAT_BGRx: return {4, 2, 1, 0};
    default: return {1, 0, 0, 0};
    }
}

// The rows point into the mapped frame, with no copy, so drawing through them changes the buffer
// itself, and they must not be used after the frame is unmapped. The stride is passed separately
// because rows may end in padding.
FrameRows frameRows(GstVideoFrame* frame) {
    return FrameRows{static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0)), GST_VIDEO_FRAME_WIDTH(frame),
                     GST_VIDEO_FRAME_HEIGHT(frame), GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0),
                     layoutOf(GST_VIDEO_FRAME_FORMAT(frame))};
}

// The box in whole pixels: each edge rounded to the nearest pixel border,
// then kept within the frame, as a region of interest must be.
struct PixelBox {
    guint x, y, width, height;
};

// The clamp comes before the conversion, since a negative double has no defined value as an
// unsigned integer: an edge at -2.3 rounds to -2 and becomes 0.
guint clampedEdge(double edge, int limit) {
    return guint(std::clamp(std::floor(edge + 0.5), 0.0, double(limit)));
}

// Rounds the edges and derives the size from them, so that both borders are the nearest ones: left
// 10.4 and width 19.2 give edges 10 and 30, a width of 20, where rounding the width alone would
// give 19. Rounding and clamping keep the order of the edges, so for a box of non-negative size
// the unsigned differences cannot wrap; a box wholly outside the frame gets a width or height of
// 0.
PixelBox pixelBox(const facescan::io::StillBox& b, int width, int height) {
    const guint left = clampedEdge(b.left, width), right = clampedEdge(b.left + b.width, width);
    const guint top = clampedEdge(b.top, height), bottom = clampedEdge(b.top + b.height, height);
    return PixelBox{left, top, right - left, bottom - top};
}

// Serves both the message and the meta, so the two carry the same exact edges. The call is
// variadic and converts nothing to the named type: a value given as G_TYPE_DOUBLE must already be
// a double, while G_TYPE_FLOAT expects the double to which C++ promotes a float.
void setExactFields(GstStructure* s, const facescan::io::StillBox& b) {
    gst_structure_set(s, "left", G_TYPE_DOUBLE, b.left, "top", G_TYPE_DOUBLE, b.top, "right", G_TYPE_DOUBLE,
                      b.left + b.width, "bottom", G_TYPE_DOUBLE, b.top + b.height, "score", G_TYPE_FLOAT, b.score,
                      "confidence", G_TYPE_FLOAT, b.confidence, nullptr);
}

// The caller owns the structure returned.
GstStructure* faceStructure(const facescan::io::StillBox& b, const PixelBox& p) {
    GstStructure* s = gst_structure_new("face", "x", G_TYPE_UINT, p.x, "y", G_TYPE_UINT, p.y, "width", G_TYPE_UINT,
                                        p.width, "height", G_TYPE_UINT, p.height, nullptr);
    setExactFields(s, b);
    return s;
}

// Adding a meta requires a writable buffer, which is why the element runs in place and without
// passthrough.
void attachRegion(GstBuffer* buffer, const facescan::io::StillBox& b, const PixelBox& p, int id) {
    GstVideoRegionOfInterestMeta* meta =
        gst_buffer_add_video_region_of_interest_meta(buffer, "face", p.x, p.y, p.width, p.height);
    // The id is the face's index in the detections, so meta 2 belongs to the third entry of the
    // message's list.
    meta->id = id;
    GstStructure* param = gst_structure_new_empty("facescan");
    setExactFields(param, b);
    // The meta takes ownership of param, so it is not freed here.
    gst_video_region_of_interest_meta_add_param(meta, param);
}

// Builds the frame's message, which the caller owns. A buffer without a timestamp has
// GST_CLOCK_TIME_NONE, all 64 bits set, and the stream and running times then come out as the same
// value; a receiver has to check for it.
GstMessage* facesMessage(GstFacescan* self, GstBuffer* buffer, const std::vector<StillDetection>& faces,
                         const GstVideoFrame& frame) {
    const GstSegment& segment = GST_BASE_TRANSFORM(self)->segment;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    // The casts to guint64 matter because a variadic call must receive exactly the 64-bit values
    // that G_TYPE_UINT64 reads.
    GstStructure* s = gst_structure_new(
        "facescan", "timestamp", G_TYPE_UINT64, guint64(pts), "stream-time", G_TYPE_UINT64,
        guint64(gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, pts)), "running-time", G_TYPE_UINT64,
        guint64(gst_segment_to_running_time(&segment, GST_FORMAT_TIME, pts)), "duration", G_TYPE_UINT64,
        guint64(GST_BUFFER_DURATION(buffer)), nullptr);
    GValue list = G_VALUE_INIT;
    // The list is initialised before the loop, so a frame without faces still carries a "faces"
    // field, with an empty list.
    g_value_init(&list, GST_TYPE_LIST);
    for (const StillDetection& face : faces) {
        const PixelBox p = pixelBox(face.box, GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame));
        GValue item = G_VALUE_INIT;
        g_value_init(&item, GST_TYPE_STRUCTURE);
        GstStructure* one = faceStructure(face.box, p);
        // The value stores a copy of the structure, so the one built here has to be freed.
        gst_value_set_structure(&item, one);
        gst_structure_free(one);
        // The list takes over the item's contents, so the item must not be unset afterwards. The
        // same holds for the list once the structure takes it below.
        gst_value_list_append_and_take_value(&list, &item);
    }
    gst_structure_take_value(s, "faces", &list);
    return gst_message_new_element(GST_OBJECT(self), s);
}

// The search made to match the settings: the model (re)loaded when it is
// another file, the threads changed.  An empty string when it is ready.
std::string prepareSearch(GstFacescan* self, const Settings& settings) {
    FrameSearch& search = *self->search;
    search.setThreads(settings.threads);
    // Models are compared by path, so a file rewritten under the same name is not read again until
    // the element has been stopped and started.
    if (search.loaded() && search.model() == settings.model) return "";
    return search.load(settings.model);
}

// Loading at the start makes a bad model file fail the state change, before any frame arrives.
// Exceptions end here because the caller is C code, which cannot handle them.
gboolean startElement(GstBaseTransform* transform) {
    GstFacescan* self = asFacescan(transform);
    try {
        const std::string problem = prepareSearch(self, currentSettings(self));
        if (problem.empty()) return TRUE;
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("%s", problem.c_str()), (nullptr));
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("cannot load the model: %s.", e.what()), (nullptr));
    }
    return FALSE;
}

// The detector's buffers go with the stream; the next start loads again.
gboolean stopElement(GstBaseTransform* transform) {
    GstFacescan* self = asFacescan(transform);
    delete self->search;
    // A new, unloaded search takes the old one's place at once, since prepareSearch uses the
    // pointer without testing it.
    self->search = new FrameSearch;
    return TRUE;
}

// Handles one mapped frame: settings, search, metas, optional drawing, message. A failure posts an
// element error and returns GST_FLOW_ERROR, which stops the stream.
GstFlowReturn searchFrame(GstVideoFilter* filter, GstVideoFrame* frame) {
    GstFacescan* self = asFacescan(filter);
    try {
        const Settings settings = currentSettings(self);
        // Repeated for each frame so that a model or thread count changed while playing is picked
        // up; with the model unchanged, nothing is loaded.
        std::string problem = prepareSearch(self, settings);
        if (!problem.empty()) {
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("%s", problem.c_str()), (nullptr));
            return GST_FLOW_ERROR;
        }
        const FrameRows rows = frameRows(frame);
        std::vector<StillDetection>& faces = *self->faces;
        problem = self->search->search(rows, settings.bias, faces);
        if (!problem.empty()) {
            GST_ELEMENT_ERROR(self, STREAM, FAILED, ("%s", problem.c_str()), (nullptr));
            return GST_FLOW_ERROR;
        }
        for (size_t i = 0; i < faces.size(); ++i) {
            attachRegion(frame->buffer, faces[i].box, pixelBox(faces[i].box, rows.width, rows.height), int(i));
        }
        // Drawing writes over the pixels that were searched, so it has to follow the search.
        if (settings.draw) facescan::gst::drawFaces(rows, faces);
        // Posting hands the message over to the bus, so it is not released here.
        gst_element_post_message(GST_ELEMENT(self), facesMessage(self, frame->buffer, faces, *frame));
        return GST_FLOW_OK;
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("the frame could not be searched: %s.", e.what()), (nullptr));
        return GST_FLOW_ERROR;
    }
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* param) {
    GstFacescan* self = asFacescan(object);
    GST_OBJECT_LOCK(self);
    Settings& s = *self->settings;
    switch (id) {
    case propModel: {
        const gchar* model = g_value_get_string(value);
        // A null or empty string selects the installed model, and reading the property back then
        // gives that model's path, not the empty string. The text is copied, as the original
        // belongs to the GValue.
        s.model = model != nullptr && *model != '\0' ? model : facescan::Detector::installedModel();
        break;
    }
    case propBias: s.bias = g_value_get_int(value); break;
    case propDraw: s.draw = g_value_get_boolean(value); break;
    // GObject has already brought the number into the range declared in installProperties, 1 to
    // kMaxThreads.
    case propThreads: s.threads = g_value_get_int(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* param) {
    GstFacescan* self = asFacescan(object);
    GST_OBJECT_LOCK(self);
    const Settings& s = *self->settings;
    switch (id) {
    // The GValue makes its own copy, so the text stays valid after the lock is released and the
    // setting changes.
    case propModel: g_value_set_string(value, s.model.c_str()); break;
    case propBias: g_value_set_int(value, s.bias); break;
    case propDraw: g_value_set_boolean(value, s.draw); break;
    case propThreads: g_value_set_int(value, s.threads); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void finalizeElement(GObject* object) {
    GstFacescan* self = asFacescan(object);
    delete self->faces;
    delete self->search;
    delete self->settings;
    // The parent's finalize comes last, because the instance must still be intact while its own
    // members are deleted.
    G_OBJECT_CLASS(gst_facescan_parent_class)->finalize(object);
}

void installProperties(GObjectClass* objects) {
    // G_PARAM_STATIC_STRINGS makes GObject keep the pointers to names and descriptions without
    // copying, so those must be literals. The default model path is copied all the same, so a
    // local string will do. GST_PARAM_MUTABLE_PLAYING promises that changes work during playback,
    // which searchFrame keeps by reading the settings for each frame.
    const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
    const std::string installed = facescan::Detector::installedModel();
    g_object_class_install_property(
        objects, propModel,
        g_param_spec_string("model", "Model", "The model file (empty: the model installed with facescan)",
                            installed.c_str(), flags));
    g_object_class_install_property(
        objects, propBias,
        g_param_spec_int("bias", "Bias",
                         "Moves the last stage's threshold by 0.1 a unit; positive finds more faces, negative fewer",
                         G_MININT, G_MAXINT, 0, flags));
    g_object_class_install_property(
        objects, propDraw,
        g_param_spec_boolean("draw", "Draw",
                             "Draw a red box around each face and the faces' 19 x 19 grey patches along the top "
                             "(white boxes on GRAY8)",
                             FALSE, flags));
    g_object_class_install_property(
        objects, propThreads,
        g_param_spec_int("threads", "Threads", "Threads that share each frame's search; the faces are the same",
                         1, facescan::gst::kMaxThreads, 1, flags));
}

void addPadTemplates(GstElementClass* elements) {
    // Sink and source share the same caps, as an in-place filter puts out the format and size it
    // receives. A framerate of 0/1 admits streams with a variable rate.
    const std::string caps = std::string("video/x-raw, format=(string)") + kFormats +
                             ", width=(int)[1, max], height=(int)[1, max], framerate=(fraction)[0/1, max]";
    GstCaps* templateCaps = gst_caps_from_string(caps.c_str());
    gst_element_class_add_pad_template(elements, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, templateCaps));
    gst_element_class_add_pad_template(elements, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, templateCaps));
    // The templates hold their own references to the caps, so the one obtained here is given back.
    gst_caps_unref(templateCaps);
}

} // namespace

// G_DEFINE_TYPE declares this function and gst_facescan_init as static at file scope, so both must
// stay outside the unnamed namespace.
static void gst_facescan_class_init(GstFacescanClass* klass) {
    GObjectClass* objects = G_OBJECT_CLASS(klass);
    objects->set_property = setProperty;
    objects->get_property = getProperty;
    objects->finalize = finalizeElement;
    installProperties(objects);

    GstElementClass* elements = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(
        elements, "Face detector", "Filter/Analyzer/Video",
        "Finds upright frontal faces in each frame, posts them in a \"facescan\" element message (a \"faces\" list "
        "of structures with x, y, width, height, left, top, right, bottom, score and confidence) and attaches a "
        "region-of-interest meta of type \"face\" per face; draw=true draws the boxes",
        "facescan developers <facescan@localhost>");
    addPadTemplates(elements);

    GST_BASE_TRANSFORM_CLASS(klass)->start = startElement;
    GST_BASE_TRANSFORM_CLASS(klass)->stop = stopElement;
    // GstVideoFilter maps the buffer before this hook and unmaps it afterwards, so searchFrame
    // does neither.
    GST_VIDEO_FILTER_CLASS(klass)->transform_frame_ip = searchFrame;
}

static void gst_facescan_init(GstFacescan* self) {
    self->settings = new Settings;
    // The default in the property's description is not applied to new instances, because the
    // property lacks G_PARAM_CONSTRUCT; it has to be set here as well.
    self->settings->model = facescan::Detector::installedModel();
    self->search = new FrameSearch;
    self->faces = new std::vector<StillDetection>;
    // The metas need a buffer of our own even when nothing is drawn.
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), FALSE);
}

namespace {

gboolean initPlugin(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(facescanDebug, "facescan", 0, "facescan face detector");
    // With GST_RANK_NONE automatic pipeline building passes the element over; an application has
    // to ask for it by name.
    return gst_element_register(plugin, "facescan", GST_RANK_NONE, gst_facescan_get_type());
}

} // namespace

// GStreamer derives the plugin's entry symbol from the library's file name, so the name given here
// without quotes must match that file.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, facescan, "Face detection in video frames", initPlugin,
                  FACESCAN_VERSION, "MIT/X11", "facescan", "facescan")
