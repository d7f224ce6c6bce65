// The sample grabber's callback object: called synchronously on the
// streaming thread for every sample before the sample goes on to the
// renderer, it hands the sample's pixels to the graph's frame handler to be
// drawn into in place.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/media.h"
#include "platform/win32/directshow.h"

namespace facescan::platform {

// The frame size that a connected type announces.
struct FrameSize {
    int32_t width;
    int32_t height;
};

// The one instance lives in its graph; reference counting does nothing and
// never deletes it.
class CALLBACK_CLASS : public ISampleGrabberCB {
public:
    CALLBACK_CLASS() = default;
    virtual ~CALLBACK_CLASS() = default;
    CALLBACK_CLASS(const CALLBACK_CLASS&) = delete;
    CALLBACK_CLASS& operator=(const CALLBACK_CLASS&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP SampleCB(double sampleTime, IMediaSample* sample) override;
    STDMETHODIMP BufferCB(double sampleTime, BYTE* buffer, long length) override;

    // Keeps the grabber's connected type, whose format block this object
    // frees at the end; the frame size comes from it, not from the samples.
    void setMediaType(const AM_MEDIA_TYPE& type);

    // Set before the graph runs, read on the streaming thread.
    FrameHandler handler = nullptr;
    void* handlerContext = nullptr;
    AM_MEDIA_TYPE mediaType{};   // the grabber's connected input type
    FrameSize size{0, 0};
    std::atomic<int32_t> shortSamples{0};   // samples too small for the connected frame size, left alone
};

// The frame size of a connected type: the bitmap header of its
// VIDEOINFOHEADER, or 0 x 0 when the type carries none.
FrameSize frameSizeOf(const AM_MEDIA_TYPE& type);

} // namespace facescan::platform
