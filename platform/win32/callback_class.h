// The sample grabber's callback object: the COM face of the shell's frame
// callback (shell/frame_callback.h), called synchronously on the streaming
// thread for every sample before the sample goes on to the renderer.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32/directshow.h"
#include "shell/frame_callback.h"

namespace facescan::win32 {

// The one instance is owned by the program's entry; reference counting
// does nothing and never deletes it.
class CALLBACK_CLASS : public ISampleGrabberCB {
public:
    CALLBACK_CLASS(shell::ProcessFunction processFunction, DetectorState* detector,
                   const std::atomic<int32_t>* userBias);
    virtual ~CALLBACK_CLASS() = default;
    CALLBACK_CLASS(const CALLBACK_CLASS&) = delete;
    CALLBACK_CLASS& operator=(const CALLBACK_CLASS&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP SampleCB(double sampleTime, IMediaSample* sample) override;
    STDMETHODIMP BufferCB(double sampleTime, BYTE* buffer, long length) override;

    // Keeps a shallow copy of the grabber's connected type: the format block
    // is shared with the caller and stays valid for the program's life.
    void setMediaType(const AM_MEDIA_TYPE& type);

    AM_MEDIA_TYPE mediaType;   // the grabber's connected input type
    shell::FrameCallback frames;   // statistics, busy flag and the call into the detector
    std::atomic<int32_t> shortSamples;   // samples too small for the connected frame size, left alone
};

// The frame size that a connected type announces: the bitmap header of its
// VIDEOINFOHEADER, or 0 x 0 when the type carries none.
shell::MediaType frameSizeOf(const AM_MEDIA_TYPE& type);

// The system's millisecond tick count, the statistics' clock.
uint32_t systemTickCount();

} // namespace facescan::win32
