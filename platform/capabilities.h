// What a capture device offers, as plain records the shell can choose from
// without any type of the media framework.
#pragma once

#include <cstdint>

namespace facescan::platform {

// One format a device offers, in the device's own order.
struct VideoCapability {
    int32_t index;           // the device's own number for it
    int32_t width;           // the structure's width, -1 when it gives no single width
    int32_t height;          // its height, -1 when it gives no single height
    int32_t fpsNumerator;    // highest frame rate it offers; 0 when it names none
    int32_t fpsDenominator;
    char description[384];   // the format as the framework writes it, to ask for it again; may be empty
};

constexpr int32_t kMaxCapabilities = 64;

struct CapabilityList {
    VideoCapability entries[kMaxCapabilities];
    int32_t count;
};

} // namespace facescan::platform
