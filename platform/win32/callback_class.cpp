/*
 * Turns the grabber's callback into a call of the frame handler on the sample's own pixels.
 * setMediaType has to come before the graph runs, because SampleCB takes width and height from the
 * stored type. Samples without usable data still return S_OK.
 */
#include "platform/win32/callback_class.h"

namespace facescan::platform {

STDMETHODIMP CALLBACK_CLASS::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_ISampleGrabberCB) || IsEqualIID(riid, IID_IUnknown)) {
        *object = static_cast<ISampleGrabberCB*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CALLBACK_CLASS::AddRef() { return 2; }

STDMETHODIMP_(ULONG) CALLBACK_CLASS::Release() { return 1; }

STDMETHODIMP CALLBACK_CLASS::SampleCB(double, IMediaSample* sample) {
    BYTE* data = nullptr;
    if (sample == nullptr || FAILED(sample->GetPointer(&data)) || data == nullptr) return S_OK;
    // The detector reads and draws width x height x 3 bytes; a sample whose
    // buffer is smaller than the connected type promises goes on untouched.
    const int64_t needed = int64_t{size.width} * size.height * 3;
    // A 640 x 480 frame needs 921600 bytes. Until a type is set, 0 x 0 skips this test and reaches
    // the handler.
    if (size.width > 0 && size.height > 0 && sample->GetSize() < needed) {
        shortSamples.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }
    if (handler != nullptr) handler(handlerContext, VideoFrame{data, data, size.width, size.height, size.width * 3});
    return S_OK;
}

// The grabber is set up with method 0, which selects SampleCB instead.
STDMETHODIMP CALLBACK_CLASS::BufferCB(double, BYTE*, long) { return E_NOTIMPL; }

void CALLBACK_CLASS::setMediaType(const AM_MEDIA_TYPE& type) {
    mediaType = type;
    size = frameSizeOf(type);
}

FrameSize frameSizeOf(const AM_MEDIA_TYPE& type) {
    // These tests must precede the cast, since the bitmap header is read from the block.
    if (!IsEqualGUID(type.formattype, FORMAT_VideoInfo) || type.pbFormat == nullptr ||
        type.cbFormat < sizeof(VIDEOINFOHEADER))
        return FrameSize{0, 0};
    const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
    return FrameSize{info->bmiHeader.biWidth, info->bmiHeader.biHeight};
}

} // namespace facescan::platform
