// A live video source for the Windows tests: a DirectShow capture filter
// with one output pin that offers the capabilities named in the
// environment and sends a drawn face as uncompressed frames, about 30 a
// second.  It registers itself in the video input device category, so the
// system device enumerator lists it like a webcam.
#define STRSAFE_NO_DEPRECATE
#include <windows.h>
#include <objbase.h>
#include <dshow.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "tests/win32/fake_camera/fake_camera_status.h"

namespace facescan::fakecamera {
namespace {

// Set once in DllMain. registerServer needs it because a null module handle would make
// GetModuleFileNameW return the path of the host program instead of this DLL.
HMODULE thisModule = nullptr;
// Counts filters and enumerators. Pins have no count of their own here, since their references
// land on the filter. DllCanUnloadNow allows unloading when this and serverLocks are both zero.
volatile LONG liveObjects = 0;
volatile LONG serverLocks = 0;

constexpr REFERENCE_TIME kFrameTime = 333333;   // 30 frames a second, 100 ns units
// The wait between two frames in sendFrames, in whole milliseconds: 1000 / 33 gives about 30
// frames a second, before the time spent on sending is added.
constexpr DWORD kFramePeriodMs = 33;
constexpr int kMaxFormats = 16;

struct Format {
    LONG width;
    LONG height;
};

// What the environment asked for, read once per filter and constant afterwards. Entries of formats
// from count onwards are zeroed, so an index must be checked against count. One pixel format
// applies to all sizes: YUY2 when yuy2 is set, RGB24 otherwise.
struct Config {
    Format formats[kMaxFormats];
    int count;
    bool yuy2;
};

// Succeeds for values of 1 to 255 characters. The call returns 0 for an unset or empty variable,
// and the needed size including the terminator when the buffer is too small, so a value of 256
// characters gives 257 and is rejected instead of being used.
bool readVariable(const char* name, char (&value)[256]) {
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value;
}

// Parses "640x480,320x240"; sizes outside 1..4096 end the list.
Config readConfig() {
    Config config{};
    char text[256];
    // The default list applies when the variable is unset, empty or too long. A variable that is
    // set but malformed does not bring the defaults back; it yields the sizes parsed before the
    // bad entry.
    if (!readVariable(kFormatsVariable, text)) std::strcpy(text, "640x480,320x240,160x120");
    const char* cursor = text;
    while (*cursor != '\0' && config.count < kMaxFormats) {
        char* end = nullptr;
        const long width = std::strtol(cursor, &end, 10);
        // For "640x480,320x240" the first strtol stops at the 'x', so end - cursor is 3 and width
        // is 640. A missing number leaves end at cursor, which ends the list.
        if (end == cursor || *end != 'x') break;
        cursor = end + 1;
        const long height = std::strtol(cursor, &end, 10);
        // The upper bound keeps later size arithmetic in range: 4096 * 4096 * 3 is 50,331,648
        // bytes, which fits a LONG.
        if (end == cursor || width < 1 || width > 4096 || height < 1 || height > 4096) break;
        config.formats[config.count++] = Format{width, height};
        // Steps over one comma. Any other character stays in place and the next round tries to
        // read a number there, so "640x480;320x240" stops after the first size.
        cursor = *end == ',' ? end + 1 : end;
    }
    char subtype[256];
    // The comparison is exact and case-sensitive; any other value, or none, selects RGB24.
    config.yuy2 = readVariable(kSubtypeVariable, subtype) && std::strcmp(subtype, "YUY2") == 0;
    return config;
}

// Returns the status record shared with whichever process opens the same mapping name, creating
// the mapping if it does not exist yet. The first result is cached for the whole process, so all
// filters report into one record. The result is never null: without a name, or when mapping fails,
// it is a private record that nobody else sees, which lets callers update counters without a
// check.
FakeCameraStatus* openStatus() {
    static FakeCameraStatus* status = nullptr;
    static FakeCameraStatus unreported{};
    if (status != nullptr) return status;
    char name[256];
    HANDLE mapping = readVariable(kStatusVariable, name)
                         ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                              sizeof(FakeCameraStatus), name)
                         : nullptr;
    void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(FakeCameraStatus)) : nullptr;
    // The mapping stays open for the life of the process, like the view.
    status = view != nullptr ? static_cast<FakeCameraStatus*>(view) : &unreported;
    return status;
}

// Two bytes a pixel for YUY2, three for RGB24. 640x480 gives 614,400 or 921,600 bytes. Media
// types, allocator sizes and stream capabilities all derive from this value, so it must agree with
// the size of the buffer drawPicture returns.
LONG bytesPerFrame(const Format& format, bool yuy2) { return format.width * format.height * (yuy2 ? 2 : 3); }

// Fills type with a freshly allocated VIDEOINFOHEADER for format; false
// when the allocation fails.
bool makeMediaType(AM_MEDIA_TYPE& type, const Format& format, bool yuy2) {
    auto* info = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    if (info == nullptr) return false;
    // Clearing first leaves the source and target rectangles empty, which in a VIDEOINFOHEADER
    // means the whole picture is used.
    std::memset(info, 0, sizeof *info);
    info->AvgTimePerFrame = kFrameTime;
    info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info->bmiHeader.biWidth = format.width;
    // A positive height marks RGB rows as bottom-up, the order in which drawPicture stores them.
    info->bmiHeader.biHeight = format.height;
    info->bmiHeader.biPlanes = 1;
    info->bmiHeader.biBitCount = yuy2 ? 16 : 24;
    info->bmiHeader.biCompression = yuy2 ? MAKEFOURCC('Y', 'U', 'Y', '2') : BI_RGB;
    info->bmiHeader.biSizeImage = static_cast<DWORD>(bytesPerFrame(format, yuy2));
    // Bits a second at 30 frames: for 640x480 RGB24, 921,600 * 8 * 30 = 221,184,000.
    info->dwBitRate = static_cast<DWORD>(info->bmiHeader.biSizeImage * 8 * 30);
    // The type is overwritten without freeing earlier contents, so it must not own a format block
    // on entry. On the failure path above it is left untouched.
    std::memset(&type, 0, sizeof type);
    type.majortype = MEDIATYPE_Video;
    type.subtype = yuy2 ? MEDIASUBTYPE_YUY2 : MEDIASUBTYPE_RGB24;
    type.bFixedSizeSamples = TRUE;
    type.lSampleSize = info->bmiHeader.biSizeImage;
    type.formattype = FORMAT_VideoInfo;
    type.cbFormat = sizeof(VIDEOINFOHEADER);
    type.pbFormat = reinterpret_cast<BYTE*>(info);
    return true;
}

// Frees what the type owns but not the AM_MEDIA_TYPE itself, so it suits members and locals.
// Zeroing afterwards makes a second call harmless, which releaseConnection relies on when a
// connection was only half made.
void clearMediaType(AM_MEDIA_TYPE& type) {
    if (type.pbFormat != nullptr) CoTaskMemFree(type.pbFormat);
    if (type.pUnk != nullptr) type.pUnk->Release();
    std::memset(&type, 0, sizeof type);
}

// Makes a type for a COM caller, who owns both the structure and its format block and must free
// each with CoTaskMemFree. Returns null with nothing leaked when either allocation fails.
AM_MEDIA_TYPE* newMediaType(const Format& format, bool yuy2) {
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (type == nullptr) return nullptr;
    if (!makeMediaType(*type, format, yuy2)) {
        CoTaskMemFree(type);
        return nullptr;
    }
    return type;
}

// The index of the format that type describes, or -1.
int formatIndexOf(const Config& config, const AM_MEDIA_TYPE* type) {
    // The format type and block length are checked before the cast below, since pbFormat is only a
    // VIDEOINFOHEADER when both agree. A null type is simply no match.
    if (type == nullptr || !IsEqualGUID(type->majortype, MEDIATYPE_Video) ||
        !IsEqualGUID(type->subtype, config.yuy2 ? MEDIASUBTYPE_YUY2 : MEDIASUBTYPE_RGB24) ||
        !IsEqualGUID(type->formattype, FORMAT_VideoInfo) || type->pbFormat == nullptr ||
        type->cbFormat < sizeof(VIDEOINFOHEADER))
        return -1;
    const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
    // Width and height must match exactly, including the sign of the height, so a top-down request
    // of 640x-480 does not match 640x480. For duplicate sizes the first index wins. Frame rate is
    // not compared.
    for (int i = 0; i < config.count; ++i)
        if (config.formats[i].width == info->bmiHeader.biWidth && config.formats[i].height == info->bmiHeader.biHeight)
            return i;
    return -1;
}

// Whether a partly given type (null GUIDs match anything) admits ours.
bool admits(const AM_MEDIA_TYPE* wanted, const AM_MEDIA_TYPE& ours) {
    // No wanted type means the caller leaves the choice to this pin. Otherwise the three GUIDs
    // decide; the contents of the wanted format block play no part.
    if (wanted == nullptr) return true;
    auto fits = [](const GUID& want, const GUID& have) { return IsEqualGUID(want, GUID_NULL) || IsEqualGUID(want, have); };
    return fits(wanted->majortype, ours.majortype) && fits(wanted->subtype, ours.subtype) &&
           fits(wanted->formattype, ours.formattype);
}

// Tests the normalised ellipse equation, with points on the edge counted as inside. Both radii
// must be non-zero.
bool inEllipse(int x, int y, double cx, double cy, double rx, double ry) {
    const double dx = (x - cx) / rx;
    const double dy = (y - cy) / ry;
    return dx * dx + dy * dy <= 1.0;
}

// A grey background with a face: skin-coloured oval, dark eyes and mouth,
// as bottom-up BGR rows (or grey YUY2 for the other pixel format).
std::vector<BYTE> drawPicture(const Format& format, bool yuy2) {
    const int width = format.width, height = format.height;
    std::vector<BYTE> bgr(static_cast<size_t>(width) * height * 3, 128);
    // The face scales with the picture. At 640x480 the centre is (320, 240) and the radii are 89.6
    // and 120, so the oval spans about x 231 to 409 and y 120 to 360.
    const double cx = width / 2.0, cy = height / 2.0, rx = width * 0.14, ry = height * 0.25;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // y counts from the top while rows are stored from the bottom: y = 0 lands in the last
            // row of the buffer, at index height - 1. Without the flip the face would appear
            // upside down.
            BYTE* pixel = &bgr[(static_cast<size_t>(height - 1 - y) * width + x) * 3];
            if (inEllipse(x, y, cx, cy, rx, ry)) pixel[0] = 140, pixel[1] = 170, pixel[2] = 200;
            // Drawn after the oval so that the dark features replace the skin colour. At 640x480
            // the eyes are centred at about (284, 210) and (356, 210), and the mouth at (320,
            // 300).
            if (inEllipse(x, y, cx - rx * 0.4, cy - ry * 0.25, rx * 0.14, ry * 0.1) ||
                inEllipse(x, y, cx + rx * 0.4, cy - ry * 0.25, rx * 0.14, ry * 0.1) ||
                inEllipse(x, y, cx, cy + ry * 0.5, rx * 0.35, ry * 0.05))
                pixel[0] = pixel[1] = pixel[2] = 30;
        }
    if (!yuy2) return bgr;
    std::vector<BYTE> packed(static_cast<size_t>(width) * height * 2);
    // Each byte pair is one luma and one chroma value. 128 is medium brightness, and for chroma it
    // is the neutral point, so the result has no colour.
    for (size_t i = 0; i < packed.size(); i += 2) packed[i] = 128, packed[i + 1] = 128;
    return packed;
}

class FakeCamera;

// The filter's only pin, both negotiator and sender. Connect settles a type, a buffer allocator
// and a prepared picture; startStreaming then starts a thread that copies the picture into samples
// and hands them to input_. The connection fields change only in the stopped state checked by
// Connect and Disconnect, which is why the thread can read them without a lock.
class OutputPin : public IPin, public IAMStreamConfig, public IKsPropertySet {
public:
    explicit OutputPin(FakeCamera& filter) : filter_(filter) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IPin
    STDMETHODIMP Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) override;
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* type) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* info) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* direction) override;
    STDMETHODIMP QueryId(LPWSTR* id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* type) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** types) override;
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    // Stream end and flush calls travel downstream and are meant for input pins, so an output pin
    // refuses them, just as it refuses ReceiveConnection above.
    STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    // IAMStreamConfig
    STDMETHODIMP SetFormat(AM_MEDIA_TYPE* type) override;
    STDMETHODIMP GetFormat(AM_MEDIA_TYPE** type) override;
    STDMETHODIMP GetNumberOfCapabilities(int* count, int* size) override;
    STDMETHODIMP GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) override;

    // IKsPropertySet: the pin's category, which marks it as a capture pin.
    STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_PROP_ID_UNSUPPORTED; }
    STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size, DWORD* returned) override;
    STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

    bool connected() const { return peer_ != nullptr; }
    HRESULT startStreaming();
    void stopStreaming();

private:
    HRESULT tryConnection(IPin* receivePin, const AM_MEDIA_TYPE& type);
    HRESULT decideAllocator(IPin* receivePin);
    void releaseConnection();
    static DWORD WINAPI streamingThread(void* pin);
    void sendFrames();

    // A plain reference, not a counted one: the pin is a member of the filter, and a counted
    // reference would keep the filter alive for ever.
    FakeCamera& filter_;
    // Null means not connected. peer_, input_ and allocator_ each hold a reference that
    // releaseConnection gives back.
    IPin* peer_ = nullptr;
    IMemInputPin* input_ = nullptr;
    IMemAllocator* allocator_ = nullptr;
    // A deep copy with its own format block, independent of the type that Connect frees after the
    // attempt.
    AM_MEDIA_TYPE connectedType_{};
    std::vector<BYTE> picture_;
    // Non-null exactly while streaming is started; startStreaming and stopStreaming use it to make
    // repeated calls harmless.
    HANDLE thread_ = nullptr;
    HANDLE quit_ = nullptr;
};

// The filter owns the configuration, the run state and its pin. Stop, Pause and Run drive the
// pin's thread: leaving the stopped state starts it, returning to stopped ends it, and between
// paused and running only state changes, which the thread reads before each frame. Each transition
// is also written to the shared status record so that a test can observe it.
class FakeCamera : public IBaseFilter {
public:
    // The pin only stores the reference it is given here, so passing *this before construction is
    // complete is fine. The object starts with one reference, owned by whoever called new.
    FakeCamera() : config(readConfig()), status(openStatus()), pin_(*this) {
        InitializeCriticalSection(&lock);
        InterlockedIncrement(&liveObjects);
        InterlockedIncrement(&status->filtersAlive);
    }
    virtual ~FakeCamera() {
        // The thread must be gone before anything else is torn down, because it uses the pin's
        // allocator, input and picture as well as this filter's state.
        pin_.stopStreaming();
        pin_.Disconnect();
        if (clock_ != nullptr) clock_->Release();
        DeleteCriticalSection(&lock);
        InterlockedDecrement(&status->filtersAlive);
        InterlockedDecrement(&liveObjects);
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPersist) || IsEqualIID(riid, IID_IMediaFilter) ||
            IsEqualIID(riid, IID_IBaseFilter)) {
            *object = static_cast<IBaseFilter*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    STDMETHODIMP GetClassID(CLSID* clsid) override {
        if (clsid == nullptr) return E_POINTER;
        *clsid = kFakeCameraClsid;
        return S_OK;
    }

    STDMETHODIMP Stop() override {
        // Streaming ends before state changes, so while the thread still exists Connect and
        // Disconnect see a state other than stopped and refuse to touch what it uses.
        pin_.stopStreaming();
        state = State_Stopped;
        InterlockedExchange(&status->state, kStateStopped);
        InterlockedIncrement(&status->stopCalls);
        return S_OK;
    }
    STDMETHODIMP Pause() override {
        // Only the step out of the stopped state starts the thread. Coming from running, the
        // thread stays and merely stops sending. If the start fails, the state remains stopped.
        if (state == State_Stopped) {
            const HRESULT hr = pin_.startStreaming();
            if (FAILED(hr)) return hr;
        }
        state = State_Paused;
        InterlockedExchange(&status->state, kStatePaused);
        return S_OK;
    }
    STDMETHODIMP Run(REFERENCE_TIME) override {
        // Goes through Pause so that streaming is started in one place. The status record
        // therefore shows paused for a moment before running.
        if (state == State_Stopped) {
            const HRESULT hr = Pause();
            if (FAILED(hr)) return hr;
        }
        state = State_Running;
        InterlockedExchange(&status->state, kStateRunning);
        InterlockedIncrement(&status->runCalls);
        return S_OK;
    }
    // A live source has nothing to cue while paused.
    STDMETHODIMP GetState(DWORD, FILTER_STATE* current) override {
        if (current == nullptr) return E_POINTER;
        *current = state;
        // VFW_S_CANT_CUE is a success code. It tells the graph not to wait for a first frame in
        // the paused state, as none will arrive.
        return state == State_Paused ? VFW_S_CANT_CUE : S_OK;
    }
    STDMETHODIMP SetSyncSource(IReferenceClock* clock) override {
        // The new clock is referenced before the old one is released, so setting the same clock
        // again cannot destroy it in between. The clock is only kept for GetSyncSource; frame
        // timing comes from the wait in sendFrames.
        if (clock != nullptr) clock->AddRef();
        if (clock_ != nullptr) clock_->Release();
        clock_ = clock;
        return S_OK;
    }
    STDMETHODIMP GetSyncSource(IReferenceClock** clock) override {
        if (clock == nullptr) return E_POINTER;
        *clock = clock_;
        if (clock_ != nullptr) clock_->AddRef();
        return S_OK;
    }

    STDMETHODIMP EnumPins(IEnumPins** pins) override;
    STDMETHODIMP FindPin(LPCWSTR id, IPin** pin) override {
        if (id == nullptr || pin == nullptr) return E_POINTER;
        *pin = nullptr;
        // The same identifier that QueryId returns, so an id saved from the pin finds it again.
        if (std::wcscmp(id, L"Capture") != 0) return VFW_E_NOT_FOUND;
        *pin = &pin_;
        pin_.AddRef();
        return S_OK;
    }
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override {
        if (info == nullptr) return E_POINTER;
        std::memset(info, 0, sizeof *info);
        lstrcpynW(info->achName, name_, MAX_FILTER_NAME);
        info->pGraph = graph_;
        // The caller receives a counted pointer and must release it, even though the filter itself
        // holds the graph uncounted.
        if (graph_ != nullptr) graph_->AddRef();
        return S_OK;
    }
    // The graph holds the filter; the filter keeps no reference to the graph.
    STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
        graph_ = graph;
        lstrcpynW(name_, name != nullptr ? name : L"", MAX_FILTER_NAME);
        return S_OK;
    }
    STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

    IPin* pin() { return &pin_; }

    const Config config;
    FakeCameraStatus* const status;
    // Connect also updates this to the size that was agreed, so GetFormat reports the connected
    // format.
    int currentFormat = 0;   // the first capability until SetFormat picks another
    // Connect leaves this alone. Without a SetFormat call all capabilities are offered again after
    // a disconnect.
    bool formatSet = false;  // SetFormat has picked currentFormat
    // Written by the control methods and read by the streaming thread before each frame.
    volatile FILTER_STATE state = State_Stopped;
    CRITICAL_SECTION lock;

private:
    volatile LONG references_ = 1;
    OutputPin pin_;
    IReferenceClock* clock_ = nullptr;
    IFilterGraph* graph_ = nullptr;
    WCHAR name_[MAX_FILTER_NAME] = {};
};

// The COM object an enumerator of the camera's pins or formats is: its one
// interface beside IUnknown, its references, and the filter it keeps alive.
template <typename Interface>
class FilterEnumerator : public Interface {
public:
    // The interface id is kept by reference, so it must have static storage, as the IID constants
    // do. The reference on the filter lets an enumerator outlive every other pointer to the
    // camera.
    FilterEnumerator(FakeCamera& filter, const IID& iid) : filter_(filter), iid_(iid) {
        filter_.AddRef();
        InterlockedIncrement(&liveObjects);
    }
    virtual ~FilterEnumerator() {
        // This may be the last reference and destroy the filter. The enumerator is still counted
        // in liveObjects while that happens, so the count does not reach zero before the filter is
        // gone.
        filter_.Release();
        InterlockedDecrement(&liveObjects);
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

protected:
    FakeCamera& filter_;

private:
    const IID& iid_;
    volatile LONG references_ = 1;
};

// An enumeration over a single pin: position_ is 0 before it and 1 or more after it.
class PinEnumerator : public FilterEnumerator<IEnumPins> {
public:
    PinEnumerator(FakeCamera& filter, ULONG position) : FilterEnumerator(filter, IID_IEnumPins), position_(position) {}
    STDMETHODIMP Next(ULONG wanted, IPin** pins, ULONG* fetched) override {
        if (pins == nullptr) return E_POINTER;
        ULONG given = 0;
        if (wanted > 0 && position_ == 0) {
            pins[0] = filter_.pin();
            pins[0]->AddRef();
            position_ = 1;
            given = 1;
        }
        if (fetched != nullptr) *fetched = given;
        // Asking for two pins yields one and S_FALSE; the next call yields none. Asking for zero
        // succeeds with S_OK.
        return given == wanted ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        // From position 0, Skip(1) reaches the end and succeeds, while Skip(2) goes past it and
        // returns S_FALSE.
        position_ += count;
        return position_ <= 1 ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins** copy) override {
        if (copy == nullptr) return E_POINTER;
        *copy = new (std::nothrow) PinEnumerator(filter_, position_);
        return *copy != nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    ULONG position_;
};

// Lists the format that was set, or every capability before one was.
class TypeEnumerator : public FilterEnumerator<IEnumMediaTypes> {
public:
    // The list of format indices is a snapshot, so a later SetFormat does not alter an enumerator
    // that already exists.
    TypeEnumerator(FakeCamera& filter, std::vector<int> formats, ULONG position)
        : FilterEnumerator(filter, IID_IEnumMediaTypes), formats_(std::move(formats)), position_(position) {}
    STDMETHODIMP Next(ULONG wanted, AM_MEDIA_TYPE** types, ULONG* fetched) override {
        if (types == nullptr) return E_POINTER;
        ULONG given = 0;
        while (given < wanted && position_ < formats_.size()) {
            types[given] = newMediaType(filter_.config.formats[formats_[position_]], filter_.config.yuy2);
            // On a failed allocation the types already made still belong to the caller; the short
            // count and S_FALSE report them, and position_ stays at the type that failed.
            if (types[given] == nullptr) break;
            ++given;
            ++position_;
        }
        if (fetched != nullptr) *fetched = given;
        return given == wanted ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        position_ += count;
        return position_ <= formats_.size() ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumMediaTypes** copy) override {
        if (copy == nullptr) return E_POINTER;
        *copy = new (std::nothrow) TypeEnumerator(filter_, formats_, position_);
        return *copy != nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    std::vector<int> formats_;
    ULONG position_;
};

STDMETHODIMP FakeCamera::EnumPins(IEnumPins** pins) {
    if (pins == nullptr) return E_POINTER;
    *pins = new (std::nothrow) PinEnumerator(*this, 0);
    return *pins != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP OutputPin::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    // The three bases each contain IUnknown, so the cast must name one. COM identity requires the
    // same pointer for every IUnknown query, which is why it always goes through IPin.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin)) *object = static_cast<IPin*>(this);
    else if (IsEqualIID(riid, IID_IAMStreamConfig)) *object = static_cast<IAMStreamConfig*>(this);
    else if (IsEqualIID(riid, IID_IKsPropertySet)) *object = static_cast<IKsPropertySet*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// The pin lives inside the filter and counts on its behalf.
STDMETHODIMP_(ULONG) OutputPin::AddRef() { return filter_.AddRef(); }
STDMETHODIMP_(ULONG) OutputPin::Release() { return filter_.Release(); }

// Offers the capabilities in list order and keeps the first one the receiver takes. With 640x480
// and 320x240 configured, a receiver that refuses the first is then asked about the second. A
// failed attempt leaves the pin unconnected, so the loop can simply go on.
STDMETHODIMP OutputPin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) {
    if (receivePin == nullptr) return E_POINTER;
    if (connected()) return VFW_E_ALREADY_CONNECTED;
    if (filter_.state != State_Stopped) return VFW_E_NOT_STOPPED;
    const Config& config = filter_.config;
    // Once a format is set, it is the only one offered, as a real device does.
    const bool formatSet = filter_.formatSet;
    for (int i = 0; i < config.count; ++i) {
        if (formatSet && i != filter_.currentFormat) continue;
        AM_MEDIA_TYPE ours{};
        if (!makeMediaType(ours, config.formats[i], config.yuy2)) return E_OUTOFMEMORY;
        HRESULT hr = VFW_E_NO_ACCEPTABLE_TYPES;
        if (admits(type, ours)) hr = tryConnection(receivePin, ours);
        clearMediaType(ours);
        // By now ours is freed; tryConnection has made its own copy of the type.
        if (hr == S_OK) {
            filter_.currentFormat = i;
            return S_OK;
        }
    }
    return VFW_E_NO_ACCEPTABLE_TYPES;
}

// Completes the connection or undoes all of it. The receiver is asked first, then the type is
// copied, the allocator settled and the picture drawn. On a failure after the receiver agreed, it
// is told to disconnect as well, so neither side believes it is connected.
HRESULT OutputPin::tryConnection(IPin* receivePin, const AM_MEDIA_TYPE& type) {
    HRESULT hr = receivePin->ReceiveConnection(this, &type);
    // A success code other than S_OK is not taken as agreement and becomes an error, since Connect
    // treats only S_OK as connected.
    if (hr != S_OK) return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    peer_ = receivePin;
    peer_->AddRef();
    connectedType_ = type;
    // The assignment above copied the caller's pbFormat pointer. It is replaced at once, and by
    // null on failure, so releaseConnection never frees the caller's block.
    connectedType_.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(type.cbFormat));
    if (connectedType_.pbFormat == nullptr) hr = E_OUTOFMEMORY;
    else std::memcpy(connectedType_.pbFormat, type.pbFormat, type.cbFormat);
    if (SUCCEEDED(hr)) hr = decideAllocator(receivePin);
    if (FAILED(hr)) {
        receivePin->Disconnect();
        releaseConnection();
        return hr;
    }
    const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(connectedType_.pbFormat);
    const Format format{info->bmiHeader.biWidth, info->bmiHeader.biHeight};
    // Drawn once per connection, before any thread exists; sendFrames then only copies it.
    picture_ = drawPicture(format, filter_.config.yuy2);
    // These values stay after a disconnect and show the size of the latest connection.
    InterlockedExchange(&filter_.status->connectedWidth, format.width);
    InterlockedExchange(&filter_.status->connectedHeight, format.height);
    return S_OK;
}

// Settles which allocator supplies the samples. References taken here go into input_ and
// allocator_ even when a later step fails; tryConnection then cleans up through releaseConnection.
HRESULT OutputPin::decideAllocator(IPin* receivePin) {
    HRESULT hr = receivePin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input_));
    if (FAILED(hr)) return hr;
    ALLOCATOR_PROPERTIES wanted{};
    // The result is ignored on purpose of the zeroed structure: a receiver without requirements
    // leaves zeros, which the lines below raise to two buffers, one frame in size, with alignment
    // 1.
    input_->GetAllocatorRequirements(&wanted);
    const LONG frameBytes = static_cast<LONG>(connectedType_.lSampleSize);
    // Larger wishes of the receiver are kept. For 640x480 RGB24, a request for 1 buffer of
    // 1,000,000 bytes becomes 2 buffers of 1,000,000 bytes, since a frame needs only 921,600.
    wanted.cBuffers = wanted.cBuffers > 2 ? wanted.cBuffers : 2;
    wanted.cbBuffer = wanted.cbBuffer > frameBytes ? wanted.cbBuffer : frameBytes;
    wanted.cbAlign = wanted.cbAlign > 1 ? wanted.cbAlign : 1;
    // The receiver's own allocator is preferred; the standard memory allocator is used when it
    // offers none.
    if (FAILED(input_->GetAllocator(&allocator_)) || allocator_ == nullptr) {
        hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                              reinterpret_cast<void**>(&allocator_));
        if (FAILED(hr)) return hr;
    }
    ALLOCATOR_PROPERTIES actual{};
    hr = allocator_->SetProperties(&wanted, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may grant less than was asked. Buffers that cannot hold a whole frame fail the
    // connection here rather than cutting pictures short later.
    if (actual.cbBuffer < frameBytes) return VFW_E_SIZENOTSET;
    // FALSE tells the receiver that the samples are not read-only, so it may change them in place.
    return input_->NotifyAllocator(allocator_, FALSE);
}

// Copes with a connection at any stage, as each pointer is checked and then cleared. Clearing
// peer_ is what makes connected() false again.
void OutputPin::releaseConnection() {
    if (allocator_ != nullptr) allocator_->Release();
    if (input_ != nullptr) input_->Release();
    if (peer_ != nullptr) peer_->Release();
    allocator_ = nullptr;
    input_ = nullptr;
    peer_ = nullptr;
    clearMediaType(connectedType_);
}

STDMETHODIMP OutputPin::Disconnect() {
    if (!connected()) return S_FALSE;
    // In any other state the streaming thread may be using the allocator and the input that would
    // be released.
    if (filter_.state != State_Stopped) return VFW_E_NOT_STOPPED;
    releaseConnection();
    return S_OK;
}

STDMETHODIMP OutputPin::ConnectedTo(IPin** pin) {
    if (pin == nullptr) return E_POINTER;
    *pin = peer_;
    if (peer_ == nullptr) return VFW_E_NOT_CONNECTED;
    peer_->AddRef();
    return S_OK;
}

STDMETHODIMP OutputPin::ConnectionMediaType(AM_MEDIA_TYPE* type) {
    if (type == nullptr) return E_POINTER;
    std::memset(type, 0, sizeof *type);
    if (!connected()) return VFW_E_NOT_CONNECTED;
    *type = connectedType_;
    type->pUnk = nullptr;
    // The caller gets a separate format block to free; sharing the pointer would lead to the same
    // block being freed twice.
    type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(connectedType_.cbFormat));
    if (type->pbFormat == nullptr) return E_OUTOFMEMORY;
    std::memcpy(type->pbFormat, connectedType_.pbFormat, connectedType_.cbFormat);
    return S_OK;
}

STDMETHODIMP OutputPin::QueryPinInfo(PIN_INFO* info) {
    if (info == nullptr) return E_POINTER;
    std::memset(info, 0, sizeof *info);
    // The caller must release this filter pointer, which is why it is counted on the next line.
    info->pFilter = &filter_;
    filter_.AddRef();
    info->dir = PINDIR_OUTPUT;
    lstrcpynW(info->achName, L"Capture", MAX_PIN_NAME);
    return S_OK;
}

STDMETHODIMP OutputPin::QueryDirection(PIN_DIRECTION* direction) {
    if (direction == nullptr) return E_POINTER;
    *direction = PINDIR_OUTPUT;
    return S_OK;
}

STDMETHODIMP OutputPin::QueryId(LPWSTR* id) {
    if (id == nullptr) return E_POINTER;
    constexpr wchar_t name[] = L"Capture";
    *id = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof name));
    if (*id == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*id, name, sizeof name);
    return S_OK;
}

STDMETHODIMP OutputPin::QueryAccept(const AM_MEDIA_TYPE* type) {
    // Judges a type against all configured sizes, regardless of whether SetFormat has narrowed the
    // offer.
    return formatIndexOf(filter_.config, type) >= 0 ? S_OK : S_FALSE;
}

STDMETHODIMP OutputPin::EnumMediaTypes(IEnumMediaTypes** types) {
    if (types == nullptr) return E_POINTER;
    std::vector<int> formats;
    const bool formatSet = filter_.formatSet;
    for (int i = 0; i < filter_.config.count; ++i)
        if (!formatSet || i == filter_.currentFormat) formats.push_back(i);
    *types = new (std::nothrow) TypeEnumerator(filter_, std::move(formats), 0);
    return *types != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP OutputPin::SetFormat(AM_MEDIA_TYPE* type) {
    if (type == nullptr) return E_POINTER;
    // A connected pin keeps its format: the picture and the allocator buffers were sized for it in
    // tryConnection.
    if (connected()) return VFW_E_ALREADY_CONNECTED;
    const int index = formatIndexOf(filter_.config, type);
    if (index < 0) return VFW_E_INVALIDMEDIATYPE;
    filter_.currentFormat = index;
    filter_.formatSet = true;
    FakeCameraStatus& status = *filter_.status;
    const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
    InterlockedExchange(&status.formatWidth, filter_.config.formats[index].width);
    InterlockedExchange(&status.formatHeight, filter_.config.formats[index].height);
    // The requested frame time is only reported. The types this pin hands out keep kFrameTime, and
    // sendFrames keeps its own period.
    InterlockedExchange64(&status.requestedFrameTime, info->AvgTimePerFrame);
    InterlockedIncrement(&status.setFormatCalls);
    return S_OK;
}

STDMETHODIMP OutputPin::GetFormat(AM_MEDIA_TYPE** type) {
    if (type == nullptr) return E_POINTER;
    *type = newMediaType(filter_.config.formats[filter_.currentFormat], filter_.config.yuy2);
    return *type != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP OutputPin::GetNumberOfCapabilities(int* count, int* size) {
    if (count == nullptr || size == nullptr) return E_POINTER;
    *count = filter_.config.count;
    *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    return S_OK;
}

STDMETHODIMP OutputPin::GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) {
    if (type == nullptr || caps == nullptr) return E_POINTER;
    // S_FALSE marks an index past the end, so a caller can count upwards until it appears.
    if (index < 0 || index >= filter_.config.count) return S_FALSE;
    const Format& format = filter_.config.formats[index];
    *type = newMediaType(format, filter_.config.yuy2);
    if (*type == nullptr) return E_OUTOFMEMORY;
    VIDEO_STREAM_CONFIG_CAPS record{};
    record.guid = FORMAT_VideoInfo;
    record.InputSize = SIZE{format.width, format.height};
    // Each capability is one fixed size and rate, so minimum and maximum are equal throughout and
    // there is no range to choose from.
    record.MinCroppingSize = record.MaxCroppingSize = record.InputSize;
    record.MinOutputSize = record.MaxOutputSize = record.InputSize;
    record.CropGranularityX = record.CropGranularityY = 1;
    record.OutputGranularityX = record.OutputGranularityY = 1;
    record.MinFrameInterval = record.MaxFrameInterval = kFrameTime;
    record.MinBitsPerSecond = record.MaxBitsPerSecond = bytesPerFrame(format, filter_.config.yuy2) * 8 * 30;
    // The caller's buffer must hold a whole VIDEO_STREAM_CONFIG_CAPS, the size that
    // GetNumberOfCapabilities reports.
    std::memcpy(caps, &record, sizeof record);
    return S_OK;
}

STDMETHODIMP OutputPin::Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size, DWORD* returned) {
    if (!IsEqualGUID(set, AMPROPSETID_Pin)) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    // Either pointer may be missing but not both. With data null the call is a size query that
    // returns 16, the size of a GUID; with a buffer it also delivers the category.
    if (data == nullptr && returned == nullptr) return E_POINTER;
    if (returned != nullptr) *returned = sizeof(GUID);
    if (data == nullptr) return S_OK;
    if (size < sizeof(GUID)) return E_UNEXPECTED;
    *static_cast<GUID*>(data) = PIN_CATEGORY_CAPTURE;
    return S_OK;
}

STDMETHODIMP OutputPin::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
    if (!IsEqualGUID(set, AMPROPSETID_Pin)) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (support != nullptr) *support = KSPROPERTY_SUPPORT_GET;
    return S_OK;
}

HRESULT OutputPin::startStreaming() {
    // An unconnected pin counts as success, so the filter can still be paused and run without a
    // receiver; no thread is started then.
    if (!connected() || thread_ != nullptr) return S_OK;
    // GetBuffer fails on an allocator that is not committed, so this comes before the thread.
    // Later failures decommit again to restore the stopped condition.
    HRESULT hr = allocator_->Commit();
    if (FAILED(hr)) return hr;
    // Manual reset, so once set the event stays set and every later wait in sendFrames sees it. It
    // must exist before the thread, whose first action is to wait on it.
    quit_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (quit_ == nullptr) {
        allocator_->Decommit();
        return HRESULT_FROM_WIN32(GetLastError());
    }
    thread_ = CreateThread(nullptr, 0, streamingThread, this, 0, nullptr);
    if (thread_ == nullptr) {
        hr = HRESULT_FROM_WIN32(GetLastError());
        CloseHandle(quit_);
        quit_ = nullptr;
        allocator_->Decommit();
        return hr;
    }
    return S_OK;
}

// Returns once the thread has ended, after which the connection may be changed. The order matters:
// the event is set first so that a thread woken by the decommit finds it at its next wait, and
// waiting before decommitting could block for ever on a thread stuck in GetBuffer.
void OutputPin::stopStreaming() {
    if (thread_ == nullptr) return;
    SetEvent(quit_);
    // Decommitting wakes a thread that waits for a free buffer.
    allocator_->Decommit();
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(quit_);
    thread_ = nullptr;
    quit_ = nullptr;
}

DWORD WINAPI OutputPin::streamingThread(void* pin) {
    static_cast<OutputPin*>(pin)->sendFrames();
    return 0;
}

// Sends the picture while the filter runs; while it is paused, a live
// source sends nothing.
void OutputPin::sendFrames() {
    // The wait is both the frame timer and the quit check: a timeout means another frame is due,
    // and a signalled event ends the loop at once instead of after the rest of the 33 ms.
    while (WaitForSingleObject(quit_, kFramePeriodMs) == WAIT_TIMEOUT) {
        if (filter_.state != State_Running) continue;
        IMediaSample* sample = nullptr;
        // A failure here is normal while stopping, when the allocator is decommitted. The loop
        // returns to its wait, which then sees the quit event.
        if (FAILED(allocator_->GetBuffer(&sample, nullptr, nullptr, 0)) || sample == nullptr) continue;
        BYTE* data = nullptr;
        const LONG capacity = sample->GetSize();
        // Never copies more than the sample can hold, nor more than the picture has.
        const LONG length = static_cast<LONG>(picture_.size()) < capacity ? static_cast<LONG>(picture_.size()) : capacity;
        if (SUCCEEDED(sample->GetPointer(&data)) && data != nullptr && length > 0) {
            std::memcpy(data, picture_.data(), static_cast<size_t>(length));
            sample->SetActualDataLength(length);
            // Every frame is a complete uncompressed picture, so each one is a point where
            // decoding can begin.
            sample->SetSyncPoint(TRUE);
            // Only frames the receiver took with S_OK are counted; a refusal does not end the
            // stream.
            if (input_->Receive(sample) == S_OK) InterlockedIncrement(&filter_.status->framesSent);
        }
        // Gives back this thread's reference. Once nobody else holds the sample its buffer returns
        // to the allocator; without this GetBuffer would run out of buffers.
        sample->Release();
    }
}

class ClassFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is static and lives as long as the module.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // The camera cannot be part of an aggregate, as its QueryInterface does not delegate to an
        // outer object.
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        FakeCamera* camera = new (std::nothrow) FakeCamera();
        if (camera == nullptr) return E_OUTOFMEMORY;
        const HRESULT hr = camera->QueryInterface(riid, object);
        // Drops the reference from construction. After a successful query the caller's reference
        // remains; after a failed one the count reaches zero and the camera is deleted.
        camera->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) InterlockedIncrement(&serverLocks);
        else InterlockedDecrement(&serverLocks);
        return S_OK;
    }
};

ClassFactory factory;

// Builds "CLSID\" followed by the braced GUID. That is 6 + 38 characters and a terminator, well
// within the 128 of the buffer. Registration and removal share it so that both name the same key.
void clsidKey(wchar_t (&key)[128]) {
    wchar_t text[64];
    StringFromGUID2(kFakeCameraClsid, text, 64);
    lstrcpyW(key, L"CLSID\\");
    lstrcatW(key, text);
}

LONG setStringValue(HKEY key, const wchar_t* name, const wchar_t* value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                          static_cast<DWORD>((lstrlenW(value) + 1) * sizeof(wchar_t)));
}

// Writes the class key with the display name, then InprocServer32 with the path of this DLL and
// its threading model. Each step runs only if the previous one succeeded, and result carries the
// first error to the end, where ERROR_SUCCESS turns into S_OK.
HRESULT registerServer() {
    wchar_t modulePath[MAX_PATH];
    const DWORD pathLength = GetModuleFileNameW(thisModule, modulePath, MAX_PATH);
    // A return equal to the buffer size means the path was cut off; registering it would point COM
    // at the wrong file.
    if (pathLength == 0 || pathLength >= MAX_PATH) return E_FAIL;
    wchar_t key[128];
    clsidKey(key);
    HKEY classKey = nullptr;
    LONG result = RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_WRITE, nullptr, &classKey, nullptr);
    if (result != ERROR_SUCCESS) return HRESULT_FROM_WIN32(result);
    result = setStringValue(classKey, nullptr, kFakeCameraName);
    HKEY serverKey = nullptr;
    if (result == ERROR_SUCCESS)
        result = RegCreateKeyExW(classKey, L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr, &serverKey, nullptr);
    if (result == ERROR_SUCCESS) {
        result = setStringValue(serverKey, nullptr, modulePath);
        if (result == ERROR_SUCCESS) result = setStringValue(serverKey, L"ThreadingModel", L"Both");
        RegCloseKey(serverKey);
    }
    RegCloseKey(classKey);
    return HRESULT_FROM_WIN32(result);
}

// Runs work with a filter mapper and takes care of COM around it. The mapper is released before
// CoUninitialize, as no interface may be used after that.
HRESULT withFilterMapper(HRESULT (*work)(IFilterMapper2& mapper)) {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IFilterMapper2* mapper = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                  reinterpret_cast<void**>(&mapper));
    if (SUCCEEDED(hr)) {
        hr = work(*mapper);
        mapper->Release();
    }
    // S_FALSE, for a thread already initialised, is a success and needs its matching call too. If
    // the thread has another threading model the initialisation fails, but COM is still usable,
    // and there is nothing to balance.
    if (SUCCEEDED(init)) CoUninitialize();
    return hr;
}

HRESULT registerAsCamera(IFilterMapper2& mapper) {
    // A null subtype stands for any, so the registration fits both RGB24 and YUY2, whichever the
    // environment selects later.
    REGPINTYPES type{&MEDIATYPE_Video, &MEDIASUBTYPE_NULL};
    REGFILTERPINS pin{};
    pin.bOutput = TRUE;
    pin.clsConnectsToFilter = &CLSID_NULL;
    pin.nMediaTypes = 1;
    pin.lpMediaType = &type;
    REGFILTER2 filter{};
    // Version 1 selects the REGFILTERPINS layout, which is what rgPins supplies.
    filter.dwVersion = 1;
    // Keeps automatic graph building from picking this filter by itself; it is still listed when
    // its category is enumerated.
    filter.dwMerit = MERIT_DO_NOT_USE;
    filter.cPins = 1;
    filter.rgPins = &pin;
    return mapper.RegisterFilter(kFakeCameraClsid, kFakeCameraName, nullptr, &CLSID_VideoInputDeviceCategory, nullptr,
                                 &filter);
}

HRESULT unregisterAsCamera(IFilterMapper2& mapper) {
    // The null instance name matches the one used in registerAsCamera, so the same category entry
    // is addressed.
    return mapper.UnregisterFilter(&CLSID_VideoInputDeviceCategory, nullptr, kFakeCameraClsid);
}

} // namespace
} // namespace facescan::fakecamera

using namespace facescan::fakecamera;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        thisModule = instance;
        // The code does nothing on thread start or exit, so those notifications are switched off.
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualCLSID(clsid, kFakeCameraClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    // The caller's reference needs no counting, because the factory is a static object.
    return factory.QueryInterface(riid, object);
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return liveObjects == 0 && serverLocks == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT WINAPI DllRegisterServer() {
    // The COM class is registered first, so the camera is not listed in the device category
    // without a class behind it.
    const HRESULT hr = registerServer();
    if (FAILED(hr)) return hr;
    return withFilterMapper(registerAsCamera);
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
    // The category entry goes first, and the class key is removed even if that fails, so as much
    // as possible is cleaned up. The first result is kept for the end.
    const HRESULT hr = withFilterMapper(unregisterAsCamera);
    wchar_t key[128];
    clsidKey(key);
    const LONG result = RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
    // A key that is already missing counts as removed, so unregistering twice does not fail at
    // this step. A real registry error takes precedence over the mapper's result.
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(result);
    return hr;
}
