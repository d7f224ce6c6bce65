// Result codes of our platform layer.  Every failure of GStreamer, SDL or the
// system that the layer reports becomes one 32-bit code, shown to the user in
// lowercase hexadecimal after "hr=0x".  The layout follows the habit of
// Windows result codes so that the shell's texts read the same: bit 31 set
// for a failure, a facility in bits 16 to 26 saying which library failed,
// and that library's own code in the low 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace facescan::platform {

using ResultCode = uint32_t;

constexpr ResultCode kOk = 0;

enum Facility : uint32_t {
    kFacilityLayer = 0x100,          // our layer: a missing element, a link or state change refused
    kFacilityGstCore = 0x201,        // GStreamer GST_CORE_ERROR domain, low bits the GstCoreError
    kFacilityGstLibrary = 0x202,     // GST_LIBRARY_ERROR domain
    kFacilityGstResource = 0x203,    // GST_RESOURCE_ERROR domain (device busy, file not found, ...)
    kFacilityGstStream = 0x204,      // GST_STREAM_ERROR domain (not negotiated, decode, ...)
    kFacilityGstOther = 0x205,       // any other GError domain
    kFacilitySdl = 0x300,            // SDL: the low bits say which call failed (SdlCall)
    kFacilitySystem = 0x400,         // a system call, low bits the errno value
};

// Our layer's own failures, the low bits of kFacilityLayer codes.
enum LayerFailure : uint32_t {
    kMissingElement = 1,     // an element factory is not installed
    kLinkRefused = 2,        // two elements would not link
    kStateChangeFailed = 3,  // a state change failed without an error message
    kNotAdded = 4,           // an element could not be added to the pipeline
    kNoDeviceElement = 5,    // a device gave no source element
    kNoMonitor = 6,          // the device monitor could not be created or started
    kNotSet = 7,             // the object the operation works on does not exist
    kBadSource = 8,          // a source name that is neither a URI, a file nor a device
    kFrameTooLarge = 9,      // a frame beyond the capacity chosen at start
    kInitFailed = 10,        // GStreamer could not be initialised
};

// Which SDL call failed, the low bits of kFacilitySdl codes.
enum SdlCall : uint32_t {
    kSdlInit = 1,
    kSdlCreateWindow = 2,
    kSdlCreateRenderer = 3,
    kSdlCreateTexture = 4,
    kSdlAddTimer = 5,
    kSdlRegisterEvents = 6,
    kSdlMessageBox = 7,
    kSdlRender = 8,
};

constexpr ResultCode makeResult(uint32_t facility, uint32_t code) {
    return 0x80000000u | ((facility & 0x7ffu) << 16) | (code & 0xffffu);
}

constexpr bool failed(ResultCode code) { return (code & 0x80000000u) != 0; }

constexpr uint32_t facilityOf(ResultCode code) { return (code >> 16) & 0x7ffu; }

constexpr uint32_t codeOf(ResultCode code) { return code & 0xffffu; }

// A failure as the library described it: our code and the library's own
// text, which the shell shows beside its own message.
struct Failure {
    ResultCode code;
    char text[512];
};

// Fills failure with code and a printf-formatted library text (cut to fit).
void setFailure(Failure& failure, ResultCode code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace facescan::platform
