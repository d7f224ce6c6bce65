/*
 * Builds cameras for tests from environment variables and offers them through GStreamer's device
 * provider interface. The provider turns the description text into devices with capabilities and
 * perhaps a picture, and each device creates on request a bin that produces frames in one of its
 * formats. One probe on the bin's output pad sees the outgoing buffers, counts them, applies the
 * configured fault and writes the trace. The device list is read when the provider probes or
 * starts, the fault when an element is created, and the trace path for each delivered frame.
 */
#include "platform/gstreamer_sdl/fake_device.h"

#include <gst/gst.h>

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

G_BEGIN_DECLS

#define FACESCAN_TYPE_FAKE_DEVICE (facescan_fake_device_get_type())
G_DECLARE_FINAL_TYPE(FacescanFakeDevice, facescan_fake_device, FACESCAN, FAKE_DEVICE, GstDevice)

#define FACESCAN_TYPE_FAKE_DEVICE_PROVIDER (facescan_fake_device_provider_get_type())
G_DECLARE_FINAL_TYPE(FacescanFakeDeviceProvider, facescan_fake_device_provider, FACESCAN, FAKE_DEVICE_PROVIDER,
                     GstDeviceProvider)

#define FACESCAN_TYPE_FAKE_SOURCE (facescan_fake_source_get_type())
G_DECLARE_FINAL_TYPE(FacescanFakeSource, facescan_fake_source, FACESCAN, FAKE_SOURCE, GstBin)

G_END_DECLS

enum class FaultKind { none, error, stall, resize, end };

// What FACESCAN_FAKE_FAULT asks of the device's stream.
struct FakeFault {
    FaultKind kind;
    gint atFrame;      // frames delivered before the fault
    gint length;       // stall: frames left out, 0 for good
    gint width;        // resize: the new frame size
    gint height;
};

// The device's element: a bin that, like a camera driver, is opened on the
// way to the ready state and fails there when its picture is gone.
struct _FacescanFakeSource {
    // GObject casts the same pointer between the instance and its parent type, so the parent
    // struct has to stay the first member.
    GstBin parent;
    // The element's own copy, so that it doesn't depend on the device's lifetime; null means the
    // test pattern and skips the check in openFakeSource.
    gchar* picture;
    FakeFault fault;
    GstElement* format;   // the capsfilter that fixes the frame format, owned by the bin
    gint frames;          // frames that reached the output, atomic: streaming threads change across runs
};

struct _FacescanFakeDevice {
    GstDevice parent;
    gchar* picture;  // file shown by the device, null for the test pattern
};

struct _FacescanFakeDeviceProvider {
    GstDeviceProvider parent;
};

// Each macro defines the type's get_type function and parent_class pointer and expects static
// _init and _class_init functions at global scope, which is why those stand outside the unnamed
// namespace below.
G_DEFINE_TYPE(FacescanFakeSource, facescan_fake_source, GST_TYPE_BIN)
G_DEFINE_TYPE(FacescanFakeDevice, facescan_fake_device, GST_TYPE_DEVICE)
G_DEFINE_TYPE(FacescanFakeDeviceProvider, facescan_fake_device_provider, GST_TYPE_DEVICE_PROVIDER)

namespace {

constexpr const char* kHiddenProviders[] = {"v4l2deviceprovider", "pipewiredeviceprovider", "libcameraprovider"};

// Reads FACESCAN_FAKE_FAULT; a text that says no known fault is reported
// and ignored, so a test that mistypes it fails visibly rather than quietly.
FakeFault readFault() {
    // Value initialisation leaves kind at none, so an unset or empty variable means a device that
    // runs without a fault.
    FakeFault fault{};
    const char* text = std::getenv("FACESCAN_FAKE_FAULT");
    if (text == nullptr || text[0] == '\0') return fault;
    char name[16] = {};
    int consumed = 0;
    // The width 15 leaves room for the terminator in name. %n isn't counted in sscanf's result, so
    // 2 means that both name and frame were read. For "resize@10:320x240" consumed becomes 9 and
    // rest is ":320x240".
    if (std::sscanf(text, "%15[a-z]@%d%n", name, &fault.atFrame, &consumed) == 2 && fault.atFrame >= 0) {
        const char* rest = text + consumed;
        // Each form must use up the whole text, so "error@5x" is refused. The second scans reuse
        // consumed, now counted from rest. "stall@5" keeps length 0 and lasts for good, while an
        // explicit "+0" is refused.
        if (std::strcmp(name, "error") == 0 && *rest == '\0') fault.kind = FaultKind::error;
        else if (std::strcmp(name, "end") == 0 && *rest == '\0') fault.kind = FaultKind::end;
        else if (std::strcmp(name, "stall") == 0 &&
                 (*rest == '\0' || (std::sscanf(rest, "+%d%n", &fault.length, &consumed) == 1 &&
                                    rest[consumed] == '\0' && fault.length > 0)))
            fault.kind = FaultKind::stall;
        else if (std::strcmp(name, "resize") == 0 &&
                 std::sscanf(rest, ":%dx%d%n", &fault.width, &fault.height, &consumed) == 2 &&
                 rest[consumed] == '\0' && fault.width > 0 && fault.height > 0)
            fault.kind = FaultKind::resize;
    }
    // Numbers may already have been stored from a refused text, but passFrame looks at them only
    // when kind is set.
    if (fault.kind == FaultKind::none) g_printerr("FACESCAN_FAKE_FAULT: no fault is described by \"%s\"\n", text);
    return fault;
}

// Appends one line per delivered buffer to the trace file.
void traceFrame() {
    const char* path = std::getenv("FACESCAN_FAKE_TRACE");
    if (path == nullptr || path[0] == '\0') return;
    // The file is opened for each frame and appended to, so the lines of several runs add up in
    // one file.
    const int file = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file >= 0) {
        static const char line[] = "frame\n";
        if (write(file, line, sizeof line - 1) < 0) {
            // A trace that cannot be written only leaves the test without it.
        }
        close(file);
    }
}

// From the next frame on the device's format has the new size; the
// converter inside the device scales the picture to it.
void resizeFrames(FacescanFakeSource* source) {
    GstCaps* caps = nullptr;
    // The getter hands over a reference while the filter keeps its own, so make_writable copies
    // the shared caps and consumes our reference. Only the copy is changed and then released here.
    g_object_get(source->format, "caps", &caps, nullptr);
    GstCaps* resized = gst_caps_make_writable(caps);
    // This sets the size in every structure of the caps, so the new size holds whichever of the
    // device's formats is in use.
    gst_caps_set_simple(resized, "width", G_TYPE_INT, source->fault.width, "height", G_TYPE_INT,
                        source->fault.height, nullptr);
    g_object_set(source->format, "caps", resized, nullptr);
    gst_caps_unref(resized);
}

// Ends the buffer here with flow, which stops the device's own streaming
// as a driver's failure or end does.
GstPadProbeReturn endFlow(GstPadProbeInfo* info, GstFlowReturn flow) {
    // A probe that returns HANDLED takes over the buffer and has to release it. Unlike DROP with
    // its default OK, it's used here to hand a chosen flow result back to the pushing element.
    gst_mini_object_unref(GST_MINI_OBJECT_CAST(GST_PAD_PROBE_INFO_DATA(info)));
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow;
    return GST_PAD_PROBE_HANDLED;
}

// Every buffer leaving the device: the fault, when its frame has come,
// then the trace of what was delivered.
GstPadProbeReturn passFrame(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* source = static_cast<FacescanFakeSource*>(data);
    const FakeFault& fault = source->fault;
    // The add returns the old count, so the first buffer is frame 0. With error@3, frames 0, 1 and
    // 2 pass and frame 3 meets the fault. Dropped buffers are counted too, which lets a stall run
    // out.
    const gint frame = g_atomic_int_add(&source->frames, 1);
    // The comparison is not an equality because the count goes on across restarts: once error or
    // end has struck, the next run meets it again at its first buffer.
    if (fault.kind != FaultKind::none && frame >= fault.atFrame) {
        switch (fault.kind) {
        case FaultKind::error:
            // Posted before the flow error goes upstream, so this message comes ahead of any that
            // the inner elements post about the failed push.
            GST_ELEMENT_ERROR(source, RESOURCE, READ, ("Could not read from resource."),
                              ("the fake camera failed after %d frames", fault.atFrame));
            return endFlow(info, GST_FLOW_ERROR);
        case FaultKind::end:
            return endFlow(info, GST_FLOW_EOS);
        case FaultKind::stall:
            // With stall@5+3, frames 5, 6 and 7 are dropped and frame 8 passes. A drop counts as
            // success upstream, so the source keeps producing at its usual pace.
            if (fault.length == 0 || frame < fault.atFrame + fault.length) return GST_PAD_PROBE_DROP;
            break;
        case FaultKind::resize:
            // Once is enough, as the new size stays in the filter's caps. The buffer in hand has
            // already passed the filter and goes out as it is.
            if (frame == fault.atFrame) resizeFrames(source);
            break;
        case FaultKind::none:
            break;
        }
    }
    // Dropped and ended buffers have returned above, so the trace counts only frames let through.
    traceFrame();
    return GST_PAD_PROBE_OK;
}

GstStateChangeReturn openFakeSource(GstElement* element, GstStateChange transition) {
    auto* source = FACESCAN_FAKE_SOURCE(element);
    // Only this transition checks the file; going between ready and playing doesn't look again.
    // Failing before the parent class is called leaves the inner elements unopened, and the posted
    // error is what addSource in media.cpp takes from the bus.
    if (transition == GST_STATE_CHANGE_NULL_TO_READY && source->picture != nullptr &&
        access(source->picture, R_OK) != 0) {
        // Saved first, because the calls made while building the message may change errno.
        const int error = errno;
        GST_ELEMENT_ERROR(element, RESOURCE, NOT_FOUND, ("Could not open picture \"%s\".", source->picture),
                          ("%s", g_strerror(error)));
        return GST_STATE_CHANGE_FAILURE;
    }
    return GST_ELEMENT_CLASS(facescan_fake_source_parent_class)->change_state(element, transition);
}

// Parses an inner bin for the picture or pattern, puts it into a new fake source, limits its
// format to the device's capabilities and carries the output through two ghost pads. The result
// has a floating reference that the caller sinks; null means that the inner bin could not be
// built.
GstElement* createFakeElement(GstDevice* device, const gchar* name) {
    auto* fake = FACESCAN_FAKE_DEVICE(device);
    // Decoders with fixed pads, so that the element can be stopped and run
    // again as often as a camera can.
    const bool jpeg = fake->picture != nullptr &&
                      (g_str_has_suffix(fake->picture, ".jpg") || g_str_has_suffix(fake->picture, ".jpeg"));
    // Scaling and conversion come before the capsfilter so that any size and format it demands can
    // be made from the one picture or pattern. imagefreeze repeats the decoded picture as a live
    // stream. The suffix test is case-sensitive, and a name with any other suffix is read as PNG.
    const char* description =
        fake->picture == nullptr
            ? "videotestsrc is-live=true pattern=ball ! videoscale ! videoconvert ! capsfilter name=format"
        : jpeg ? "filesrc name=picture ! jpegdec ! videoconvert ! imagefreeze is-live=true ! videoscale ! "
                 "videoconvert ! capsfilter name=format"
               : "filesrc name=picture ! pngdec ! videoconvert ! imagefreeze is-live=true ! videoscale ! "
                 "videoconvert ! capsfilter name=format";
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description, FALSE, &error);
    if (bin == nullptr) {
        GST_WARNING("fake device element: %s", error != nullptr ? error->message : "unknown");
        g_clear_error(&error);
        return nullptr;
    }
    // The parser can return a bin and still report a recoverable error, so the error is cleared on
    // success as well.
    g_clear_error(&error);
    auto* source = static_cast<FacescanFakeSource*>(g_object_new(FACESCAN_TYPE_FAKE_SOURCE, "name", name, nullptr));
    source->picture = g_strdup(fake->picture);
    source->fault = readFault();
    gst_bin_add(GST_BIN(source), bin);
    if (fake->picture != nullptr) {
        // In this block source is the filesrc, hiding the fake source outside. Setting the path as
        // a property spares it from the quoting rules of the pipeline description.
        GstElement* source = gst_bin_get_by_name(GST_BIN(bin), "picture");
        g_object_set(source, "location", fake->picture, nullptr);
        gst_object_unref(source);
    }
    GstElement* format = gst_bin_get_by_name(GST_BIN(bin), "format");
    // The filter gets the device's whole list in its order; what is linked downstream narrows it
    // to one format.
    GstCaps* caps = gst_device_get_caps(device);
    g_object_set(format, "caps", caps, nullptr);
    gst_caps_unref(caps);
    source->format = format;  // the bin keeps it as long as the source lives
    GstPad* formatOutput = gst_element_get_static_pad(format, "src");
    // A link can't cross the edge of a bin, so each of the two nested bins needs its own ghost
    // pad: format's pad shows on the inner bin, and that one on the fake source.
    GstPad* inner = gst_ghost_pad_new("src", formatOutput);
    gst_object_unref(formatOutput);
    gst_object_unref(format);
    gst_element_add_pad(bin, inner);
    GstPad* output = gst_ghost_pad_new("src", inner);
    // The probe holds source without a reference. That suffices because source owns the pad, and a
    // reference would form a cycle that keeps both alive.
    gst_pad_add_probe(output, GST_PAD_PROBE_TYPE_BUFFER, passFrame, source, nullptr);
    gst_element_add_pad(GST_ELEMENT(source), output);
    return GST_ELEMENT(source);
}

// Parses one device's capability list, "640x480@30,320x240@15/30".
GstCaps* parseCapabilities(const char* text) {
    GstCaps* caps = gst_caps_new_empty();
    gchar** entries = g_strsplit(text, ",", -1);
    for (gchar** entry = entries; *entry != nullptr; ++entry) {
        int width = 0;
        int height = 0;
        int consumed = 0;
        // An entry without a positive size is skipped, so a text with no usable entry gives empty
        // caps rather than null.
        if (std::sscanf(*entry, " %dx%d%n", &width, &height, &consumed) != 2 || width <= 0 || height <= 0) continue;
        const char* rates = *entry + consumed;
        // In "640x480@30:NV12" rates is "@30:NV12" and the format NV12. The rate loop still reads
        // 30, since atoi stops at the colon.
        const char* formatMark = std::strchr(rates, ':');
        gchar* format = g_strdup(formatMark != nullptr && formatMark[1] != '\0' ? formatMark + 1 : "YUY2");
        g_strstrip(format);
        GstStructure* structure = gst_structure_new("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT,
                                                    width, "height", G_TYPE_INT, height, "pixel-aspect-ratio",
                                                    GST_TYPE_FRACTION, 1, 1, nullptr);
        g_free(format);
        GValue list = G_VALUE_INIT;
        g_value_init(&list, GST_TYPE_LIST);
        if (*rates == '@') {
            gchar** parts = g_strsplit(rates + 1, "/", -1);
            for (gchar** part = parts; *part != nullptr; ++part) {
                const int rate = std::atoi(*part);
                if (rate <= 0) continue;
                GValue fraction = G_VALUE_INIT;
                g_value_init(&fraction, GST_TYPE_FRACTION);
                gst_value_set_fraction(&fraction, rate, 1);
                // The list takes over the fraction's contents, so fraction isn't unset here.
                gst_value_list_append_and_take_value(&list, &fraction);
            }
            g_strfreev(parts);
        }
        // No usable rate gives 30/1, one rate a plain fraction, and several a list:
        // "320x240@15/30" offers 15/1 and 30/1. A single rate stays out of a list so that the
        // structure is a fixed format.
        if (gst_value_list_get_size(&list) == 0)
            gst_structure_set(structure, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
        else if (gst_value_list_get_size(&list) == 1)
            gst_structure_set_value(structure, "framerate", gst_value_list_get_value(&list, 0));
        else
            gst_structure_set_value(structure, "framerate", &list);
        g_value_unset(&list);
        gst_caps_append_structure(caps, structure);
    }
    g_strfreev(entries);
    return caps;
}

GList* probeFakeDevices(GstDeviceProvider*) {
    const char* described = std::getenv("FACESCAN_FAKE_DEVICES");
    if (described == nullptr || described[0] == '\0') return nullptr;
    GList* devices = nullptr;
    gchar** descriptions = g_strsplit(described, ";", -1);
    int number = 0;
    for (gchar** description = descriptions; *description != nullptr; ++description) {
        // Empty pieces use up no number, so "A;;B" gives cameras 1 and 2, and a trailing semicolon
        // adds none.
        if ((*description)[0] == '\0') continue;
        ++number;
        // Splitting at the first '=' only lets the picture's path contain further ones.
        gchar** parts = g_strsplit(*description, "=", 2);
        GstCaps* caps = parseCapabilities(parts[0]);
        // The display name and device.path are both names by which findDevice in media.cpp can
        // pick the camera.
        gchar* displayName = g_strdup_printf("Fake Camera %d", number);
        gchar* path = g_strdup_printf("/dev/fake-camera-%d", number);
        GstStructure* properties = gst_structure_new("properties", "device.path", G_TYPE_STRING, path, nullptr);
        auto* device = static_cast<FacescanFakeDevice*>(g_object_new(FACESCAN_TYPE_FAKE_DEVICE, "display-name",
                                                                     displayName, "caps", caps, "device-class",
                                                                     "Video/Source", "properties", properties, nullptr));
        // Set directly because the type has no property for it; the device's finalizer frees the
        // copy.
        device->picture = parts[1] != nullptr && parts[1][0] != '\0' ? g_strdup(parts[1]) : nullptr;
        devices = g_list_append(devices, device);
        gst_structure_free(properties);
        g_free(path);
        g_free(displayName);
        gst_caps_unref(caps);
        g_strfreev(parts);
    }
    g_strfreev(descriptions);
    return devices;
}

// Having no devices still counts as a successful start, so a system without cameras gives an empty
// list instead of a provider failure.
gboolean startFakeProvider(GstDeviceProvider* provider) {
    GList* devices = probeFakeDevices(provider);
    for (GList* item = devices; item != nullptr; item = item->next)
        gst_device_provider_device_add(provider, GST_DEVICE(item->data));
    // Adding a device sinks its floating reference into the provider, so only the list's links are
    // freed.
    g_list_free(devices);
    return TRUE;
}

// Runs under the provider's start lock, so the device list is read directly.
void stopFakeProvider(GstDeviceProvider* provider) {
    // Removal changes provider->devices and drops the provider's reference, so the loop walks a
    // copy that holds references of its own. The lock is released first because
    // gst_device_provider_device_remove takes it itself.
    GST_OBJECT_LOCK(provider);
    GList* devices = g_list_copy(provider->devices);
    for (GList* item = devices; item != nullptr; item = item->next) gst_object_ref(item->data);
    GST_OBJECT_UNLOCK(provider);
    for (GList* item = devices; item != nullptr; item = item->next)
        gst_device_provider_device_remove(provider, GST_DEVICE(item->data));
    g_list_free_full(devices, gst_object_unref);
}

} // namespace

// format is only borrowed and needs no release here; the parent's finalizer has to run last to
// finish the bin itself.
static void facescan_fake_source_finalize(GObject* object) {
    g_free(FACESCAN_FAKE_SOURCE(object)->picture);
    G_OBJECT_CLASS(facescan_fake_source_parent_class)->finalize(object);
}

static void facescan_fake_source_class_init(FacescanFakeSourceClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = facescan_fake_source_finalize;
    GST_ELEMENT_CLASS(klass)->change_state = openFakeSource;
}

static void facescan_fake_source_init(FacescanFakeSource* source) {
    source->picture = nullptr;
    source->fault = FakeFault{};
    source->format = nullptr;
    // Nothing else resets the count, so a fault's frame number spans every run of the same
    // element.
    source->frames = 0;
}

static void facescan_fake_device_finalize(GObject* object) {
    g_free(FACESCAN_FAKE_DEVICE(object)->picture);
    G_OBJECT_CLASS(facescan_fake_device_parent_class)->finalize(object);
}

static void facescan_fake_device_class_init(FacescanFakeDeviceClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = facescan_fake_device_finalize;
    // This is the hook that gst_device_create_element calls, as createDeviceSource in media.cpp
    // does.
    GST_DEVICE_CLASS(klass)->create_element = createFakeElement;
}

static void facescan_fake_device_init(FacescanFakeDevice* device) { device->picture = nullptr; }

static void facescan_fake_device_provider_class_init(FacescanFakeDeviceProviderClass* klass) {
    auto* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
    // GStreamer uses probe for a one-time query of a provider that isn't started, and start and
    // stop for monitoring; both ways build their devices in probeFakeDevices.
    providerClass->probe = probeFakeDevices;
    providerClass->start = startFakeProvider;
    providerClass->stop = stopFakeProvider;
    gst_device_provider_class_set_static_metadata(providerClass, "Fake camera provider", "Source/Video",
                                                  "Cameras described by FACESCAN_FAKE_DEVICES, for tests",
                                                  "facescan");
}

static void facescan_fake_device_provider_init(FacescanFakeDeviceProvider* provider) {
    // Only an unset variable leaves the system's providers visible. An empty value still hides
    // them while probeFakeDevices returns nothing, which together make a system without cameras.
    if (std::getenv("FACESCAN_FAKE_DEVICES") == nullptr) return;
    for (const char* hidden : kHiddenProviders)
        gst_device_provider_hide_provider(GST_DEVICE_PROVIDER(provider), hidden);
}

namespace facescan::platform {

bool registerFakeDeviceProvider(_GstPlugin* plugin) {
    // GStreamer must be initialised before this call. Naming the type here also registers its
    // class on first use.
    return gst_device_provider_register(plugin, kFakeProviderName, GST_RANK_PRIMARY,
                                        FACESCAN_TYPE_FAKE_DEVICE_PROVIDER) != FALSE;
}

} // namespace facescan::platform
