// The capture graph over DirectShow: the first video input device (or the
// one named), at the chosen capability, through the sample grabber into
// the preview renderer, which draws into a child of the main window.
// Everything here runs on the window thread, inside its single-threaded
// apartment.  Failures carry the HRESULT and no text of their own: the
// shell's texts say what failed.
#include "platform/media.h"

#include <cstdio>
#include <cstring>

#include "platform/win32/directshow_graph.h"

namespace facescan::platform {
namespace {

constexpr DWORD kServerContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;

// 1 ms a frame, in units of 100 ns: the device sends as fast as it can.
constexpr REFERENCE_TIME kRequestedFrameTime = 10000;

template <typename T> void releaseAndClear(T*& object) {
    if (object != nullptr) object->Release();
    object = nullptr;
}

ResultCode comFailure(Failure& failure, HRESULT hr) {
    failure.code = static_cast<ResultCode>(hr);
    failure.text[0] = '\0';
    return failure.code;
}

// The result of a step: kOk when it succeeded, else the failure.
ResultCode stepResult(Failure& failure, HRESULT hr) { return FAILED(hr) ? comFailure(failure, hr) : kOk; }

// What the grabber lets in: RGB24 video, no format block.
AM_MEDIA_TYPE requestedGrabberType() {
    AM_MEDIA_TYPE type{};
    type.majortype = MEDIATYPE_Video;
    type.subtype = MEDIASUBTYPE_RGB24;
    type.formattype = FORMAT_VideoInfo;
    return type;
}

HRESULT acquireGraphInterfaces(MediaGraph& graph) {
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, kServerContext, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&graph.graphBuilder));
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, kServerContext, IID_ICaptureGraphBuilder2,
                          reinterpret_cast<void**>(&graph.captureBuilder));
    if (FAILED(hr)) return hr;
    hr = graph.graphBuilder->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&graph.mediaControl));
    if (FAILED(hr)) return hr;
    hr = graph.graphBuilder->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&graph.videoWindow));
    if (FAILED(hr)) return hr;
    hr = graph.graphBuilder->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&graph.mediaEvents));
    if (FAILED(hr)) return hr;
    const HWND owner = graph.owner != nullptr ? graph.owner->handle : nullptr;
    return graph.mediaEvents->SetNotifyWindow(reinterpret_cast<OAHWND>(owner), kGraphEventMessage, 0);
}

// The size of one capability's input, -1 x -1 when its record cannot be
// read (it is then passed over).
SIZE capabilitySize(IAMStreamConfig& config, int32_t index) {
    AM_MEDIA_TYPE* type = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    if (FAILED(config.GetStreamCaps(index, &type, reinterpret_cast<BYTE*>(&caps))) || type == nullptr)
        return SIZE{-1, -1};
    deleteMediaType(type);
    return caps.InputSize;
}

HRESULT createSampleGrabber(MediaGraph& graph) {
    HRESULT hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(&graph.grabberFilter));
    if (SUCCEEDED(hr)) hr = graph.graphBuilder->AddFilter(graph.grabberFilter, L"Sample Grabber");
    if (SUCCEEDED(hr))
        hr = graph.grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&graph.grabber));
    AM_MEDIA_TYPE requested = requestedGrabberType();
    if (SUCCEEDED(hr)) hr = graph.grabber->SetMediaType(&requested);
    if (SUCCEEDED(hr)) hr = graph.grabber->SetOneShot(FALSE);
    if (SUCCEEDED(hr)) hr = graph.grabber->SetBufferSamples(FALSE);
    if (SUCCEEDED(hr)) hr = graph.grabber->SetCallback(&graph.callback, 0);
    return hr;
}

// The graph holds the filters once they are connected.
void dropBuildReferences(MediaGraph& graph) {
    releaseAndClear(graph.grabber);
    releaseAndClear(graph.grabberFilter);
    releaseAndClear(graph.source);
    releaseAndClear(graph.streamConfig);
}

bool friendlyNameIs(IMoniker& moniker, const wchar_t* name) {
    IPropertyBag* properties = nullptr;
    if (FAILED(moniker.BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&properties))))
        return false;
    VARIANT value;
    VariantInit(&value);
    const bool match = SUCCEEDED(properties->Read(L"FriendlyName", &value, nullptr)) && value.vt == VT_BSTR &&
                       value.bstrVal != nullptr && std::wcscmp(value.bstrVal, name) == 0;
    VariantClear(&value);
    properties->Release();
    return match;
}

} // namespace

void deleteMediaType(AM_MEDIA_TYPE* type) {
    if (type == nullptr) return;
    if (type->pbFormat != nullptr) CoTaskMemFree(type->pbFormat);
    if (type->pUnk != nullptr) type->pUnk->Release();
    CoTaskMemFree(type);
}

bool readStreamCapabilities(IAMStreamConfig& config, CapabilityList& capabilities) {
    capabilities.count = 0;
    int count = 0;
    int recordSize = 0;
    // A record of another size is not a video capability record and would
    // not fit ours.
    if (FAILED(config.GetNumberOfCapabilities(&count, &recordSize)) ||
        recordSize != static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)))
        return false;
    capabilities.count = count < 0 ? 0 : (count < kMaxCapabilities ? count : kMaxCapabilities);
    for (int32_t i = 0; i < capabilities.count; ++i) {
        VideoCapability& entry = capabilities.entries[i];
        const SIZE size = capabilitySize(config, i);
        entry = VideoCapability{};
        entry.index = i;
        entry.width = size.cx;
        entry.height = size.cy;
    }
    return true;
}

void setCaptureFormat(IAMStreamConfig& config, int32_t index) {
    AM_MEDIA_TYPE* type = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    if (FAILED(config.GetStreamCaps(index, &type, reinterpret_cast<BYTE*>(&caps))) || type == nullptr) return;
    // The frame time lives in the format block; one that is no
    // VIDEOINFOHEADER is passed on as the device gave it.
    if (IsEqualGUID(type->formattype, FORMAT_VideoInfo) && type->pbFormat != nullptr &&
        type->cbFormat >= sizeof(VIDEOINFOHEADER))
        reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->AvgTimePerFrame = kRequestedFrameTime;
    config.SetFormat(type);
    deleteMediaType(type);
}

ResultCode initMedia(Failure& failure) {
    return stepResult(failure, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

void shutdownMedia() { CoUninitialize(); }

uint32_t processId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

ResultCode createDeviceMonitor(DeviceList*& list, Failure& failure) {
    list = new DeviceList{};
    return stepResult(failure, CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, kServerContext, IID_ICreateDevEnum,
                                                reinterpret_cast<void**>(&list->deviceEnumerator)));
}

// An empty category gives no enumerator at all; an enumerator whose first
// device cannot be taken lists that device as null.
ResultCode listVideoSources(DeviceList& list, Failure& failure) {
    IEnumMoniker* devices = nullptr;
    const HRESULT hr = list.deviceEnumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &devices, 0);
    if (FAILED(hr)) return comFailure(failure, hr);
    if (devices == nullptr) return kOk;
    while (list.count < kMaxListedDevices) {
        IMoniker* moniker = nullptr;
        if (devices->Next(1, &moniker, nullptr) != S_OK || moniker == nullptr) {
            releaseAndClear(moniker);
            if (list.count == 0) list.monikers[list.count++] = nullptr;
            break;
        }
        list.monikers[list.count++] = moniker;
    }
    devices->Release();
    return kOk;
}

int32_t deviceCount(const DeviceList& list) { return list.count; }

Device* deviceAt(const DeviceList& list, int32_t index) {
    return index < 0 || index >= list.count ? nullptr : reinterpret_cast<Device*>(list.monikers[index]);
}

// A camera is named by its friendly name, as the system lists it.
Device* findDevice(const DeviceList& list, const char* name) {
    wchar_t wide[256];
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 256) == 0) return nullptr;
    for (int32_t i = 0; i < list.count; ++i)
        if (list.monikers[i] != nullptr && friendlyNameIs(*list.monikers[i], wide))
            return reinterpret_cast<Device*>(list.monikers[i]);
    return nullptr;
}

void releaseDeviceList(DeviceList*& list) {
    if (list == nullptr) return;
    for (int32_t i = 0; i < list->count; ++i) releaseAndClear(list->monikers[i]);
    releaseAndClear(list->deviceEnumerator);
    delete list;
    list = nullptr;
}

ResultCode createDeviceSource(Device& device, Source*& source, Failure& failure) {
    IBaseFilter* filter = nullptr;
    const HRESULT hr = reinterpret_cast<IMoniker&>(device).BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                                                         reinterpret_cast<void**>(&filter));
    if (FAILED(hr)) return comFailure(failure, hr);
    source = new Source{filter};
    return kOk;
}

SourceKind classifySource(const char*) { return SourceKind::device; }

bool showsFilesAndUris() { return false; }

ResultCode createUriSource(const char* text, SourceKind, Source*& source, Failure& failure) {
    source = nullptr;
    setFailure(failure, static_cast<ResultCode>(E_NOTIMPL), "%s: only cameras are shown here", text);
    return failure.code;
}

ResultCode createGraph(MediaGraph*& graph, const GraphSetup& setup, Failure& failure) {
    graph = new MediaGraph{};
    graph->owner = setup.owner;
    return stepResult(failure, acquireGraphInterfaces(*graph));
}

ResultCode addConverters(MediaGraph& graph, int32_t, int32_t, Failure& failure) {
    return stepResult(failure, graph.captureBuilder->SetFiltergraph(graph.graphBuilder));
}

ResultCode addSource(MediaGraph& graph, Source*& source, bool, Failure& failure) {
    IBaseFilter* filter = source->filter;
    delete source;
    source = nullptr;
    const HRESULT hr = graph.graphBuilder->AddFilter(filter, L"Video Capture");
    if (FAILED(hr)) {
        filter->Release();
        return comFailure(failure, hr);
    }
    graph.source = filter;
    return kOk;
}

bool readCapabilities(MediaGraph& graph, CapabilityList& capabilities) {
    capabilities.count = 0;
    if (graph.source == nullptr ||
        FAILED(graph.captureBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, graph.source,
                                                   IID_IAMStreamConfig,
                                                   reinterpret_cast<void**>(&graph.streamConfig))) ||
        graph.streamConfig == nullptr)
        return false;
    return readStreamCapabilities(*graph.streamConfig, capabilities);
}

ResultCode addGrabber(MediaGraph& graph, FrameHandler handler, void* context, Failure& failure) {
    graph.callback.handler = handler;
    graph.callback.handlerContext = context;
    return stepResult(failure, createSampleGrabber(graph));
}

ResultCode renderStream(MediaGraph& graph, const VideoCapability* chosen, Failure& failure) {
    if (chosen != nullptr && graph.streamConfig != nullptr) setCaptureFormat(*graph.streamConfig, chosen->index);
    const HRESULT hr = graph.captureBuilder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, graph.source,
                                                          graph.grabberFilter, nullptr);
    if (SUCCEEDED(hr)) {
        // Without a connected type the frame size stays 0 x 0, and the
        // detector refuses every frame, which is then shown as it came.
        AM_MEDIA_TYPE connected{};
        if (SUCCEEDED(graph.grabber->GetConnectedMediaType(&connected))) graph.callback.setMediaType(connected);
    }
    dropBuildReferences(graph);
    return stepResult(failure, hr);
}

bool showsStillPicture(const MediaGraph*) { return false; }

void describeSourceFormat(const MediaGraph* graph, char* text, size_t size) {
    if (size == 0) return;
    text[0] = '\0';
    if (graph != nullptr && graph->callback.size.width > 0)
        std::snprintf(text, size, "RGB24 %d x %d", static_cast<int>(graph->callback.size.width),
                      static_cast<int>(graph->callback.size.height));
}

uint32_t graphAddress(const MediaGraph& graph) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(graph.graphBuilder));
}

// The Running Object Table keeps the graph under an item moniker of name,
// where graph inspection tools find it.
ResultCode registerGraph(MediaGraph& graph, const char* name, Failure& failure) {
    if (graph.graphBuilder == nullptr || name == nullptr) return comFailure(failure, E_POINTER);
    IRunningObjectTable* table = nullptr;
    if (FAILED(GetRunningObjectTable(0, &table)) || table == nullptr) return comFailure(failure, E_FAIL);
    wchar_t wide[64];
    MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 64);
    IMoniker* moniker = nullptr;
    HRESULT hr = CreateItemMoniker(L"!", wide, &moniker);
    if (SUCCEEDED(hr)) {
        hr = table->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, graph.graphBuilder, moniker, &graph.rotRegistration);
        moniker->Release();
    }
    table->Release();
    if (FAILED(hr)) {
        graph.rotRegistration = 0;
        return comFailure(failure, hr);
    }
    std::snprintf(graph.registeredName, sizeof graph.registeredName, "%s", name);
    return kOk;
}

void describeRegistration(const MediaGraph* graph, char* text, size_t size) {
    if (size > 0) std::snprintf(text, size, "%s", graph != nullptr ? graph->registeredName : "");
}

ResultCode runGraph(MediaGraph& graph, Failure& failure) {
    if (graph.mediaControl == nullptr) return comFailure(failure, E_POINTER);
    const HRESULT hr = graph.mediaControl->Run();
    if (SUCCEEDED(hr)) graph.running = true;
    return stepResult(failure, hr);
}

ResultCode stopGraph(MediaGraph& graph, Failure& failure) {
    if (graph.mediaControl == nullptr) return comFailure(failure, E_POINTER);
    graph.running = false;
    return stepResult(failure, graph.mediaControl->StopWhenReady());
}

// Events are taken and freed; none changes anything.
bool takeGraphEvent(MediaGraph& graph, GraphEvent& event) {
    event.kind = GraphEventKind::none;
    if (graph.mediaEvents == nullptr) return false;
    long code = 0;
    LONG_PTR first = 0;
    LONG_PTR second = 0;
    if (graph.mediaEvents->GetEvent(&code, &first, &second, 0) != S_OK) return false;
    graph.mediaEvents->FreeEventParams(code, first, second);
    event.kind = GraphEventKind::other;
    return true;
}

void stopGraphNotices(MediaGraph& graph) {
    if (graph.mediaEvents != nullptr) graph.mediaEvents->SetNotifyWindow(0, kGraphEventMessage, 0);
}

// A failure on the way down changes nothing: each interface is released
// whatever the one before did.
void releaseMediaGraph(MediaGraph*& released) {
    if (released == nullptr) return;
    MediaGraph& graph = *released;
    // Stopping a stopped graph pauses it first, which starts the source
    // again, and under Wine leaves a reference to the graph behind that
    // outlives the program, and the camera with it.
    if (graph.mediaControl != nullptr && graph.running) graph.mediaControl->StopWhenReady();
    if (graph.videoWindow != nullptr) {
        graph.videoWindow->put_Visible(OAFALSE);
        graph.videoWindow->put_Owner(0);
    }
    if (graph.owner != nullptr) graph.owner->video = nullptr;
    if (graph.rotRegistration != 0) {
        IRunningObjectTable* table = nullptr;
        if (SUCCEEDED(GetRunningObjectTable(0, &table)) && table != nullptr) {
            table->Revoke(graph.rotRegistration);
            table->Release();
        }
    }
    dropBuildReferences(graph);
    releaseAndClear(graph.mediaControl);
    releaseAndClear(graph.mediaEvents);
    releaseAndClear(graph.videoWindow);
    releaseAndClear(graph.graphBuilder);
    releaseAndClear(graph.captureBuilder);
    if (graph.callback.mediaType.pbFormat != nullptr) CoTaskMemFree(graph.callback.mediaType.pbFormat);
    if (graph.callback.mediaType.pUnk != nullptr) graph.callback.mediaType.pUnk->Release();
    delete released;
    released = nullptr;
}

} // namespace facescan::platform
