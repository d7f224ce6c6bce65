// The fake device provider as a GStreamer plugin, so that the live programs
// find it through GST_PLUGIN_PATH without carrying any test code.
#define PACKAGE "facescan"
#include <gst/gst.h>

#include "platform/gstreamer_sdl/fake_device.h"

namespace {

gboolean initFakePlugin(GstPlugin* plugin) { return facescan::platform::registerFakeDeviceProvider(plugin); }

} // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, facescanfake, "Fake cameras for the facescan tests",
                  initFakePlugin, "1.0", GST_LICENSE_UNKNOWN, "facescan", "facescan")
