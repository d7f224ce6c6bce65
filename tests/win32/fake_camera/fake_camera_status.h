// What the test camera tells the tests about itself, through a named
// shared-memory block, and how the tests configure it, through the
// environment of the program that loads it.
#pragma once

#include <windows.h>

namespace facescan::fakecamera {

// The class identifier under which the test camera registers.
// {6a0f3c52-8d1e-4b7a-9c35-2f4e1d7b9a61}
constexpr CLSID kFakeCameraClsid = {0x6a0f3c52, 0x8d1e, 0x4b7a, {0x9c, 0x35, 0x2f, 0x4e, 0x1d, 0x7b, 0x9a, 0x61}};
constexpr const wchar_t* kFakeCameraName = L"Facescan Test Camera";

// The capabilities offered, in order: "640x480,320x240,160x120" (the
// default).  The first one is the format until one is set.
constexpr const char* kFormatsVariable = "FACESCAN_FAKE_CAMERA_FORMATS";
// The pixel format of every capability: "RGB24" (the default) or "YUY2".
constexpr const char* kSubtypeVariable = "FACESCAN_FAKE_CAMERA_SUBTYPE";
// The name of the status block; without it the camera reports nothing.
constexpr const char* kStatusVariable = "FACESCAN_FAKE_CAMERA_STATUS";

constexpr LONG kStateStopped = 0;
constexpr LONG kStatePaused = 1;
constexpr LONG kStateRunning = 2;

// Written by the camera inside the program, read by the tests; every field
// is one aligned 32-bit or 64-bit value written with interlocked operations.
struct FakeCameraStatus {
    volatile LONG filtersAlive;     // camera filter objects that exist
    volatile LONG state;            // kState* of the last filter state change
    volatile LONG runCalls;         // IMediaFilter::Run calls
    volatile LONG stopCalls;        // IMediaFilter::Stop calls
    volatile LONG setFormatCalls;   // successful IAMStreamConfig::SetFormat calls
    volatile LONG formatWidth;      // the format last set, 0 x 0 before any
    volatile LONG formatHeight;
    volatile LONG connectedWidth;   // the format the output pin connected with
    volatile LONG connectedHeight;
    volatile LONG framesSent;       // samples delivered downstream
    volatile LONGLONG requestedFrameTime;   // AvgTimePerFrame of the last SetFormat, 100 ns units
};

} // namespace facescan::fakecamera
