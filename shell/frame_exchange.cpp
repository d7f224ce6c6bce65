/*
 * Passes frames from the thread that delivers them to the one that shows them, through three
 * buffers whose roles change by swapping indices. deliverFrame copies a frame into the back
 * buffer, has it processed there and publishes it, and takeFront then picks it up. The lock covers
 * only the swaps and the fresh flag, so copying and processing run outside it. The exchange must
 * be created before the first delivery and released only when neither thread uses it.
 */
#include "shell/frame_exchange.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace facescan::shell {

bool createFrameExchange(FrameExchange& exchange, int32_t capacityWidth, int32_t capacityHeight) {
    // Widened before multiplying so that the product is not computed in 32 bits; 320 x 240 needs
    // 230400 bytes.
    const size_t bytes = static_cast<size_t>(capacityWidth) * static_cast<size_t>(capacityHeight) * 3;
    for (int i = 0; i < 3; ++i) {
        exchange.buffers[i] = static_cast<uint8_t*>(std::calloc(bytes, 1));
        exchange.widths[i] = 0;
        exchange.heights[i] = 0;
    }
    exchange.capacityWidth = capacityWidth;
    exchange.capacityHeight = capacityHeight;
    // The three indices stay a permutation of 0, 1 and 2 because later changes are swaps, so the
    // two threads never hold the same buffer.
    exchange.back = 0;
    exchange.ready = 1;
    exchange.front = 2;
    exchange.fresh = false;
    // All or nothing: if one allocation failed, the others are freed, and free accepts the null
    // ones.
    if (exchange.buffers[0] != nullptr && exchange.buffers[1] != nullptr && exchange.buffers[2] != nullptr) return true;
    releaseFrameExchange(exchange);
    return false;
}

void releaseFrameExchange(FrameExchange& exchange) {
    for (uint8_t*& buffer : exchange.buffers) {
        std::free(buffer);
        buffer = nullptr;
    }
    exchange.capacityWidth = 0;
    exchange.capacityHeight = 0;
}

// Source row 0 lands in the last destination row, and padding beyond width * 3 bytes is left
// behind. The two areas must not overlap.
void copyBottomUp(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride, uint8_t* destination) {
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    for (int32_t row = 0; row < height; ++row)
        std::memcpy(destination + static_cast<size_t>(height - 1 - row) * rowBytes,
                    pixels + static_cast<size_t>(row) * static_cast<size_t>(stride), rowBytes);
}

void publishBack(FrameExchange& exchange, int32_t width, int32_t height) {
    exchange.widths[exchange.back] = width;
    exchange.heights[exchange.back] = height;
    std::lock_guard<std::mutex> guard(exchange.lock);
    // A ready frame that was not taken becomes the back buffer and is overwritten next, so the
    // newest frame wins.
    std::swap(exchange.back, exchange.ready);
    exchange.fresh = true;
}

bool takeFront(FrameExchange& exchange) {
    std::lock_guard<std::mutex> guard(exchange.lock);
    // Without this test a second call would swap the older frame back to the front.
    if (!exchange.fresh) return false;
    std::swap(exchange.front, exchange.ready);
    exchange.fresh = false;
    return true;
}

namespace {

void processFrameIn(FrameCallback& callback, uint8_t* frame, int32_t width, int32_t height) {
    if (callback.mediaType.width != width || callback.mediaType.height != height)
        setMediaType(callback, MediaType{width, height});
    sampleCB(callback, frame);
}

} // namespace

void deliverFrame(void* context, const platform::VideoFrame& frame) {
    auto& delivery = *static_cast<FrameDelivery*>(context);
    delivery.arrivedFrames.fetch_add(1, std::memory_order_relaxed);
    const int32_t width = frame.width;
    const int32_t height = frame.height;
    // Shown as it comes: the detector refuses a frame beyond its capacity
    // itself, and the frame is then shown unprocessed.
    if (frame.inPlace != nullptr) {
        // Nothing is published and no notice is sent on this path.
        processFrameIn(*delivery.callback, frame.inPlace, width, height);
        return;
    }
    FrameExchange& exchange = *delivery.exchange;
    // Keeps the copy within the back buffer, and its reads within each source row. Width is
    // checked against the capacity before it is multiplied by 3.
    if (width <= 0 || height <= 0 || width > exchange.capacityWidth || height > exchange.capacityHeight ||
        frame.stride < width * 3) {
        delivery.oversizeFrames.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    uint8_t* copy = exchange.buffers[exchange.back];
    copyBottomUp(frame.pixels, width, height, frame.stride, copy);
    processFrameIn(*delivery.callback, copy, width, height);
    publishBack(exchange, width, height);
    // Comes after publishing, so the frame can be taken once the notice arrives. While
    // noticePending stays set, further frames send no notice.
    if (delivery.frameNotice != nullptr && !delivery.noticePending.exchange(true, std::memory_order_relaxed))
        delivery.frameNotice();
}

} // namespace facescan::shell
