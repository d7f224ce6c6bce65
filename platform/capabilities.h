// What a capture device offers, as plain records the shell can choose from
// without any GStreamer type.
#pragma once

#include <cstdint>

namespace facescan::platform {

// One caps structure of a device, in the device's own order.
struct VideoCapability {
    int32_t width;           // the structure's width, -1 when it gives no single width
    int32_t height;          // its height, -1 when it gives no single height
    int32_t fpsNumerator;    // highest frame rate it offers; 0 when it names none
    int32_t fpsDenominator;
    char description[384];   // the structure as GStreamer writes it, to ask for it again
};

constexpr int32_t kMaxCapabilities = 64;

struct CapabilityList {
    VideoCapability entries[kMaxCapabilities];
    int32_t count;
};

} // namespace facescan::platform
