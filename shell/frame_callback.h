// The frame callback: each delivered frame goes to the detector unless the
// previous one is still being processed, and the 20-frame statistics that
// the window title shows are kept here.
//
// The streaming thread writes the statistics and the window thread reads
// them, and the window thread writes the user bias that the streaming
// thread reads; both go through atomics, relaxed, since each value stands on
// its own and a title may mix two periods.
#pragma once

#include <atomic>
#include <cstdint>

#include "detector/detector_state.h"
#include "detector/process_frame.h"

namespace facescan::shell {

using ProcessFunction = FrameStatus (*)(DetectorState& state, uint8_t* frame, int width, int height,
                                        int& firstStageCount, int userBias, FrameTrace* trace);

// Milliseconds of a clock that wraps at 2^32, like the system tick count.
using TickFunction = uint32_t (*)();

// The connected format, from which the callback takes the frame size.
struct MediaType {
    int32_t width;
    int32_t height;
};

constexpr int32_t kFramesPerPeriod = 20;

struct FrameCallback {
    // Fixed at creation.
    ProcessFunction processFunction;   // null: frames are counted only
    DetectorState* detector;
    TickFunction tickCount;
    const std::atomic<int32_t>* userBias;

    // Streaming thread only.
    MediaType mediaType;
    int32_t frameCounter;       // frames of the current period
    uint32_t periodStartTick;   // tick count when the period began
    int32_t candidateTotal;     // first-stage counts of the current period
    bool firstPeriodDone;       // a frame has been handled

    // Written by the streaming thread, read by the window thread.
    std::atomic<float> framesPerSecond;   // rate of the last completed period
    std::atomic<int32_t> candidateFigure; // first-stage counts of the last period, divided by 10
    std::atomic<int32_t> width;           // size of the latest frame
    std::atomic<int32_t> height;
    std::atomic<bool> busy;               // a frame is being processed
    std::atomic<int32_t> refusal;         // FrameStatus of the latest frame the detector refused
};

// Sets the fixed members and zeroes the statistics.
void initFrameCallback(FrameCallback& callback, ProcessFunction processFunction, DetectorState* detector,
                       TickFunction tickCount, const std::atomic<int32_t>* userBias);

void setMediaType(FrameCallback& callback, MediaType mediaType);

// Handles one frame of mediaType's size, bottom-up packed BGR, in place.
void sampleCB(FrameCallback& callback, uint8_t* frame);

// The milliseconds of a steady clock, truncated to 32 bits.
uint32_t steadyTickCount();

} // namespace facescan::shell
