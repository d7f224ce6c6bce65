/*
 * Runs delivered frames through the processing function and keeps the rate and candidate figures
 * in atomics that another thread can read. initFrameCallback comes first, then setMediaType,
 * because sampleCB takes the frame size from there. sampleCB closes the old period before it
 * handles the first frame of the next. A frame that arrives while another is in work is dropped
 * and not counted.
 */
#include "shell/frame_callback.h"

#include <chrono>

namespace facescan::shell {

// Must finish before frames can arrive, since the plain members have no protection against a
// running sampleCB. The detector and bias pointers are borrowed and must outlive the callback.
void initFrameCallback(FrameCallback& callback, ProcessFunction processFunction, DetectorState* detector,
                       TickFunction tickCount, const std::atomic<int32_t>* userBias) {
    callback.processFunction = processFunction;
    callback.detector = detector;
    callback.tickCount = tickCount;
    callback.userBias = userBias;
    callback.mediaType = MediaType{0, 0};
    callback.frameCounter = 0;
    callback.periodStartTick = 0;
    callback.candidateTotal = 0;
    callback.firstPeriodDone = false;
    callback.framesPerSecond.store(0.0f, std::memory_order_relaxed);
    callback.candidateFigure.store(0, std::memory_order_relaxed);
    callback.width.store(0, std::memory_order_relaxed);
    callback.height.store(0, std::memory_order_relaxed);
    callback.busy.store(false, std::memory_order_relaxed);
    callback.refusal.store(static_cast<int32_t>(FrameStatus::ok), std::memory_order_relaxed);
}

void setMediaType(FrameCallback& callback, MediaType mediaType) { callback.mediaType = mediaType; }

namespace {

// Closes the statistics period that the previous 20 frames made.
void closePeriod(FrameCallback& callback) {
    callback.frameCounter = 0;
    const uint32_t now = callback.tickCount();
    // The very first frame also gets here, with the counter at 0, but there is no earlier start
    // tick to measure from, so only the period start is set.
    if (callback.firstPeriodDone) {
        // The tick difference taken as signed, so a wrap of the clock between
        // the two readings still gives the true interval.
        const int32_t elapsed = static_cast<int32_t>(now - callback.periodStartTick);
        // 20 frames times 1000 ms: a period of 800 ms gives 25 frames per second. The division is
        // in double, so 0 ms gives infinity.
        callback.framesPerSecond.store(static_cast<float>(20000.0 / elapsed), std::memory_order_relaxed);
    }
    callback.periodStartTick = callback.tickCount();
    // Integer division drops the remainder: a total of 57 gives 5.
    callback.candidateFigure.store(callback.candidateTotal / 10, std::memory_order_relaxed);
    callback.candidateTotal = 0;
}

} // namespace

void sampleCB(FrameCallback& callback, uint8_t* frame) {
    // Acquire and release hand the detector state from one frame's thread to
    // the next, should frames ever come from more than one thread.
    if (callback.busy.exchange(true, std::memory_order_acquire)) return;
    if (callback.frameCounter % kFramesPerPeriod == 0) closePeriod(callback);
    ++callback.frameCounter;
    callback.width.store(callback.mediaType.width, std::memory_order_relaxed);
    callback.height.store(callback.mediaType.height, std::memory_order_relaxed);
    if (callback.processFunction != nullptr) {
        int firstStageCount = 0;
        const int bias = callback.userBias != nullptr ? callback.userBias->load(std::memory_order_relaxed) : 0;
        const FrameStatus status = callback.processFunction(*callback.detector, frame, callback.mediaType.width,
                                                            callback.mediaType.height, firstStageCount, bias, nullptr);
        // Stored only on a refusal, so a later accepted frame does not erase it.
        if (status != FrameStatus::ok) callback.refusal.store(static_cast<int32_t>(status), std::memory_order_relaxed);
        callback.candidateTotal += firstStageCount;
    }
    callback.firstPeriodDone = true;
    callback.busy.store(false, std::memory_order_release);
}

uint32_t steadyTickCount() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The cast keeps the low 32 bits, which wrap after about 49.7 days, so only the difference of
    // two readings has a meaning.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

} // namespace facescan::shell
