/*
 * Builds, runs and takes down one DirectShow graph that carries camera frames through the sample
 * grabber to the default video renderer. buildCaptureGraph sets the order: interfaces, device,
 * format, grabber, rendering, video window, run. The interfaces live in globals, so the window
 * procedure can resize, stop or restart the preview and drain events, and a build that fails
 * halfway leaves them for releaseGraph. The frames themselves go to the callback object on the
 * streaming thread.
 */
#include "platform/win32/capture_graph.h"

#include "platform/capabilities.h"
#include "platform/win32/message_box.h"
#include "shell/capability_choice.h"
#include "shell/error_texts.h"
#include "shell/show_error.h"

namespace facescan::win32 {

// Each non-null interface pointer owns one reference, dropped in releaseGraph. Null also tells the
// functions called from the window procedure that there is no graph to act on.
IGraphBuilder* graphBuilder = nullptr;
ICaptureGraphBuilder2* captureBuilder = nullptr;
IMediaControl* mediaControl = nullptr;
IVideoWindow* videoWindow = nullptr;
IMediaEventEx* mediaEvents = nullptr;
DWORD rotRegistration = 0;
// The state last asked for, not necessarily the one reached: StopWhenReady returns before the stop
// is complete.
int previewState = kPreviewStopped;
HWND mainWindow = nullptr;

namespace {

constexpr DWORD kServerContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;

// 1 ms a frame, in units of 100 ns: the device sends as fast as it can.
constexpr REFERENCE_TIME kRequestedFrameTime = 10000;

template <typename T> void releaseAndClear(T*& object) {
    if (object != nullptr) object->Release();
    object = nullptr;
}

// Shows one of the shell's texts with the result code in lowercase hex.
void showFailure(const char* format, HRESULT code) {
    shell::showError(boxReporter(), nullptr, format, static_cast<unsigned>(code));
}

// What the grabber lets in: RGB24 video, no format block.
AM_MEDIA_TYPE requestedGrabberType() {
    // Set before the pins connect, this type makes the graph builder insert a converter when the
    // camera delivers another format; the callback counts on 3 bytes a pixel.
    AM_MEDIA_TYPE type{};
    type.majortype = MEDIATYPE_Video;
    type.subtype = MEDIASUBTYPE_RGB24;
    type.formattype = FORMAT_VideoInfo;
    return type;
}

// The width of one capability's input, or -1 when its record cannot be
// read (it is then passed over).
int32_t capabilityWidth(IAMStreamConfig& config, int32_t index) {
    AM_MEDIA_TYPE* type = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    if (FAILED(config.GetStreamCaps(index, &type, reinterpret_cast<BYTE*>(&caps))) || type == nullptr) return -1;
    deleteMediaType(type);
    return caps.InputSize.cx;
}

// Each step runs only if those before it succeeded. Either output may be set even on failure, so
// the caller releases both.
HRESULT createSampleGrabber(CALLBACK_CLASS& callback, IBaseFilter** grabberFilter, ISampleGrabber** grabber) {
    HRESULT hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(grabberFilter));
    if (SUCCEEDED(hr)) hr = graphBuilder->AddFilter(*grabberFilter, L"Sample Grabber");
    if (SUCCEEDED(hr)) hr = (*grabberFilter)->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(grabber));
    AM_MEDIA_TYPE requested = requestedGrabberType();
    if (SUCCEEDED(hr)) hr = (*grabber)->SetMediaType(&requested);
    if (SUCCEEDED(hr)) hr = (*grabber)->SetOneShot(FALSE);
    if (SUCCEEDED(hr)) hr = (*grabber)->SetBufferSamples(FALSE);
    // Method 0 selects SampleCB, which gets the sample itself; 1 would select BufferCB, which this
    // callback does not implement.
    if (SUCCEEDED(hr)) hr = (*grabber)->SetCallback(&callback, 0);
    return hr;
}

} // namespace

void deleteMediaType(AM_MEDIA_TYPE* type) {
    if (type == nullptr) return;
    // The block and the interface are reached through the record, so the record goes last.
    if (type->pbFormat != nullptr) CoTaskMemFree(type->pbFormat);
    if (type->pUnk != nullptr) type->pUnk->Release();
    CoTaskMemFree(type);
}

// Returns at the first failure without undoing anything; what was obtained stays in the globals
// until releaseGraph. mainWindow must exist already, as the last step directs event messages to
// it.
HRESULT acquireGraphInterfaces() {
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, kServerContext, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&graphBuilder));
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, kServerContext, IID_ICaptureGraphBuilder2,
                          reinterpret_cast<void**>(&captureBuilder));
    if (FAILED(hr)) return hr;
    hr = graphBuilder->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mediaControl));
    if (FAILED(hr)) return hr;
    hr = graphBuilder->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&videoWindow));
    if (FAILED(hr)) return hr;
    hr = graphBuilder->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&mediaEvents));
    if (FAILED(hr)) return hr;
    return mediaEvents->SetNotifyWindow(reinterpret_cast<OAHWND>(mainWindow), kGraphEventMessage, 0);
}

// On success the caller owns one reference in source. Device failures are shown here, so
// buildCaptureGraph adds no box.
HRESULT openFirstCaptureDevice(IBaseFilter** source) {
    if (source == nullptr) return E_POINTER;
    ICreateDevEnum* deviceEnumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, kServerContext, IID_ICreateDevEnum,
                                  reinterpret_cast<void**>(&deviceEnumerator));
    if (FAILED(hr)) {
        showFailure(shell::kSystemEnumeratorText, hr);
        return hr;
    }
    IEnumMoniker* classEnumerator = nullptr;
    hr = deviceEnumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &classEnumerator, 0);
    if (FAILED(hr)) {
        showFailure(shell::kClassEnumeratorText, hr);
        deviceEnumerator->Release();
        return hr;
    }
    // An empty category gives S_FALSE, which FAILED does not catch, and a null enumerator; hence
    // the separate test and the E_FAIL returned in its place.
    if (classEnumerator == nullptr) {
        showMessageBox(mainWindow, shell::kNoDeviceText, shell::kNoDeviceCaption, MB_OK | MB_ICONINFORMATION);
        deviceEnumerator->Release();
        return E_FAIL;
    }
    IMoniker* moniker = nullptr;
    if (classEnumerator->Next(1, &moniker, nullptr) != S_OK || moniker == nullptr) {
        shell::showError(boxReporter(), nullptr, "%s", shell::kDeviceAccessText);
        releaseAndClear(moniker);
        classEnumerator->Release();
        deviceEnumerator->Release();
        return E_FAIL;
    }
    hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(source));
    if (FAILED(hr)) showFailure(shell::kBindMonikerText, hr);
    moniker->Release();
    classEnumerator->Release();
    deviceEnumerator->Release();
    return hr;
}

int32_t selectCaptureFormat(IAMStreamConfig& config, int32_t captureWidth) {
    int count = 0;
    int recordSize = 0;
    // A record of another size is not a video capability record and would
    // not fit ours.
    if (FAILED(config.GetNumberOfCapabilities(&count, &recordSize)) ||
        recordSize != static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)))
        return -1;
    platform::CapabilityList capabilities{};
    capabilities.count = count < platform::kMaxCapabilities ? count : platform::kMaxCapabilities;
    for (int32_t i = 0; i < capabilities.count; ++i) {
        // Unreadable records keep their place as -1, so a list index is also the device's index:
        // with widths 640, -1 and 320, choosing 320 gives 2, the device's third capability.
        capabilities.entries[i].width = capabilityWidth(config, i);
        capabilities.entries[i].height = -1;
    }
    const int32_t chosen = shell::chooseCapability(capabilities, captureWidth);
    if (chosen < 0) return -1;

    AM_MEDIA_TYPE* type = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    if (FAILED(config.GetStreamCaps(chosen, &type, reinterpret_cast<BYTE*>(&caps))) || type == nullptr) return -1;
    // The frame time lives in the format block; one that is no
    // VIDEOINFOHEADER is passed on as the device gave it.
    if (IsEqualGUID(type->formattype, FORMAT_VideoInfo) && type->pbFormat != nullptr &&
        type->cbFormat >= sizeof(VIDEOINFOHEADER))
        reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->AvgTimePerFrame = kRequestedFrameTime;
    // A device that refuses the format keeps its own, and the frames of that
    // size reach the detector.
    config.SetFormat(type);
    deleteMediaType(type);
    return chosen;
}

HRESULT buildCaptureGraph(int32_t captureWidth, CALLBACK_CLASS& callback) {
    HRESULT hr = acquireGraphInterfaces();
    if (FAILED(hr)) {
        showFailure(shell::kVideoInterfacesText, hr);
        return hr;
    }
    hr = captureBuilder->SetFiltergraph(graphBuilder);
    if (FAILED(hr)) {
        showFailure(shell::kCaptureGraphText, hr);
        return hr;
    }
    IBaseFilter* source = nullptr;
    hr = openFirstCaptureDevice(&source);
    if (FAILED(hr)) return hr;
    hr = graphBuilder->AddFilter(source, L"Video Capture");
    if (FAILED(hr)) {
        showFailure(shell::kAddCaptureFilterText, hr);
        source->Release();
        return hr;
    }

    // The format is chosen before RenderStream connects the pins, since connecting settles it. A
    // device without this interface runs in its own format.
    IAMStreamConfig* streamConfig = nullptr;
    if (SUCCEEDED(captureBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source, IID_IAMStreamConfig,
                                                reinterpret_cast<void**>(&streamConfig))) &&
        streamConfig != nullptr)
        selectCaptureFormat(*streamConfig, captureWidth);

    IBaseFilter* grabberFilter = nullptr;
    ISampleGrabber* grabber = nullptr;
    hr = createSampleGrabber(callback, &grabberFilter, &grabber);
    if (FAILED(hr)) showFailure(shell::kSampleGrabberText, hr);
    if (SUCCEEDED(hr)) {
        // The null last argument asks for the default renderer. The builder adds the filters
        // needed in between, including a Smart Tee when the device has no preview pin.
        hr = captureBuilder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, source, grabberFilter, nullptr);
        if (FAILED(hr)) showFailure(shell::kRenderStreamText, hr);
    }
    if (SUCCEEDED(hr)) {
        // The format block now belongs to the callback object for the rest
        // of the program.  Without a connected type the frame size stays
        // 0 x 0, and the detector refuses every frame, which is then shown
        // as it came.
        AM_MEDIA_TYPE connected{};
        // There is a connected type only after RenderStream; storing it before Run means the
        // streaming thread reads a settled size.
        if (SUCCEEDED(grabber->GetConnectedMediaType(&connected))) callback.setMediaType(connected);
    }
    // The graph holds the filters from here on.
    releaseAndClear(grabber);
    releaseAndClear(grabberFilter);
    source->Release();
    if (FAILED(hr)) {
        releaseAndClear(streamConfig);
        return hr;
    }

    // Done before Run, since a renderer without an owner would open a top-level window of its own.
    hr = attachVideoWindow();
    if (FAILED(hr)) {
        showFailure(shell::kVideoWindowText, hr);
        releaseAndClear(streamConfig);
        return hr;
    }
    hr = registerGraphInRot(graphBuilder, &rotRegistration);
    if (FAILED(hr)) {
        showFailure(shell::kRegisterRotText, hr);
        // The preview does not depend on the registration, so the build goes on; 0 tells
        // releaseGraph there is nothing to revoke.
        rotRegistration = 0;
    }
    hr = mediaControl->Run();
    if (FAILED(hr)) {
        showFailure(shell::kRunGraphText, hr);
        releaseAndClear(streamConfig);
        return hr;
    }
    previewState = kPreviewRunning;
    releaseAndClear(streamConfig);
    return S_OK;
}

HRESULT attachVideoWindow() {
    HRESULT hr = videoWindow->put_Owner(reinterpret_cast<OAHWND>(mainWindow));
    if (FAILED(hr)) return hr;
    hr = videoWindow->put_WindowStyle(WS_CHILD | WS_CLIPCHILDREN);
    if (FAILED(hr)) return hr;
    fitVideoWindow();
    return videoWindow->put_Visible(OATRUE);
}

void fitVideoWindow() {
    if (videoWindow == nullptr) return;
    RECT client{};
    // A window that is gone has no client area; the video keeps its place.
    if (!GetClientRect(mainWindow, &client)) return;
    videoWindow->SetWindowPosition(0, 0, client.right, client.bottom);
}

// Called on each position change of the window, so previewState filters out repeated requests to
// run. A failed Run leaves the state stopped, and the next change tries again.
HRESULT setPreviewRunning(bool run) {
    if (mediaControl == nullptr) return 0;
    if (run) {
        if (previewState == kPreviewRunning) return 0;
        const HRESULT hr = mediaControl->Run();
        if (FAILED(hr)) return hr;
        previewState = kPreviewRunning;
        return hr;
    }
    const HRESULT hr = mediaControl->StopWhenReady();
    previewState = kPreviewStopped;
    return hr;
}

void rotItemName(const void* graph, DWORD processId, wchar_t (&name)[64]) {
    // Only the low 32 bits are kept: a graph at 0x7ff612345678 in process 4660 gives "FilterGraph
    // 12345678 pid 00001234", 33 characters and well within the 64.
    const auto address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(graph));
    wsprintfW(name, L"FilterGraph %08x pid %08x", address, static_cast<unsigned>(processId));
}

HRESULT registerGraphInRot(IUnknown* graph, DWORD* cookie) {
    if (graph == nullptr || cookie == nullptr) return E_POINTER;
    IRunningObjectTable* table = nullptr;
    if (FAILED(GetRunningObjectTable(0, &table)) || table == nullptr) return E_FAIL;
    wchar_t name[64];
    rotItemName(graph, GetCurrentProcessId(), name);
    IMoniker* moniker = nullptr;
    HRESULT hr = CreateItemMoniker(L"!", name, &moniker);
    if (SUCCEEDED(hr)) {
        // This flag makes the table hold a strong reference, so the graph would outlive the
        // releases in releaseGraph unless the cookie is revoked.
        hr = table->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, graph, moniker, cookie);
        moniker->Release();
    }
    table->Release();
    return hr;
}

HRESULT drainGraphEvents() {
    if (mediaEvents == nullptr) return E_POINTER;
    HRESULT hr = 0;
    long code = 0;
    LONG_PTR first = 0;
    LONG_PTR second = 0;
    // Several events may be queued by the time one message is handled, so the loop empties the
    // queue; the timeout of 0 makes GetEvent return at once when nothing is left. The codes are
    // not examined, only their parameters freed.
    while (mediaEvents->GetEvent(&code, &first, &second, 0) == S_OK)
        hr = mediaEvents->FreeEventParams(code, first, second);
    return hr;
}

// Copes with a graph built in part and with a second call, since each step tests for null or 0 and
// clears what it released. Stopping and detaching come first because they need the interfaces.
void releaseGraph() {
    // A failure on the way down changes nothing: each interface is released
    // whatever the one before did.
    if (mediaControl != nullptr) mediaControl->StopWhenReady();
    previewState = kPreviewStopped;
    if (mediaEvents != nullptr) mediaEvents->SetNotifyWindow(0, kGraphEventMessage, 0);
    if (videoWindow != nullptr) {
        // Hidden first, because a video window that loses its owner becomes a top-level window and
        // could show on the desktop.
        videoWindow->put_Visible(OAFALSE);
        videoWindow->put_Owner(0);
    }
    if (rotRegistration != 0) {
        IRunningObjectTable* table = nullptr;
        if (SUCCEEDED(GetRunningObjectTable(0, &table)) && table != nullptr) {
            table->Revoke(rotRegistration);
            table->Release();
        }
        rotRegistration = 0;
    }
    releaseAndClear(mediaControl);
    releaseAndClear(mediaEvents);
    releaseAndClear(videoWindow);
    releaseAndClear(graphBuilder);
    releaseAndClear(captureBuilder);
}

} // namespace facescan::win32
