// The capture graph's own logic in-process, against stand-ins for the
// DirectShow interfaces: the choice of the capture format, running and
// stopping, the draining of events, and the Running Object Table name.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win32/capture_graph.h"

namespace facescan::win32 {
namespace {

// A stream configuration with capabilities of the given input widths (a
// negative width: the capability cannot be read).
class StubStreamConfig : public IAMStreamConfig {
public:
    StubStreamConfig(std::vector<LONG> widths, int recordSize) : widths(std::move(widths)), recordSize(recordSize) {}
    STDMETHODIMP QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SetFormat(AM_MEDIA_TYPE* type) override {
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
        setWidths.push_back(info->bmiHeader.biWidth);
        setFrameTimes.push_back(info->AvgTimePerFrame);
        return S_OK;
    }
    STDMETHODIMP GetFormat(AM_MEDIA_TYPE**) override { return E_NOTIMPL; }
    STDMETHODIMP GetNumberOfCapabilities(int* count, int* size) override {
        *count = static_cast<int>(widths.size());
        *size = recordSize;
        return S_OK;
    }
    STDMETHODIMP GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) override {
        ++capsRead;
        if (widths[index] < 0) return E_FAIL;
        auto* info = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
        std::memset(info, 0, sizeof *info);
        info->bmiHeader.biWidth = widths[index];
        info->bmiHeader.biHeight = widths[index] * 3 / 4;
        info->AvgTimePerFrame = 333333;
        *type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
        std::memset(*type, 0, sizeof **type);
        (*type)->majortype = MEDIATYPE_Video;
        (*type)->formattype = FORMAT_VideoInfo;
        (*type)->cbFormat = sizeof(VIDEOINFOHEADER);
        (*type)->pbFormat = reinterpret_cast<BYTE*>(info);
        VIDEO_STREAM_CONFIG_CAPS record{};
        record.InputSize = SIZE{widths[index], widths[index] * 3 / 4};
        std::memcpy(caps, &record, sizeof record);
        return S_OK;
    }

    std::vector<LONG> widths;
    int recordSize;
    int capsRead = 0;
    std::vector<LONG> setWidths;
    std::vector<REFERENCE_TIME> setFrameTimes;
};

TEST(SelectCaptureFormat, TakesTheFirstCapabilityOfTheCaptureWidth) {
    constexpr int kRecord = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    struct Case {
        const char* what;
        std::vector<LONG> widths;
        int recordSize;
        int32_t captureWidth;
        int32_t chosen;
    };
    const Case cases[] = {
        {"160 of 640, 320, 160", {640, 320, 160}, kRecord, 160, 2},
        {"320 of 640, 320, 160", {640, 320, 160}, kRecord, 320, 1},
        {"two of the width: the first", {640, 160, 160}, kRecord, 160, 1},
        {"none of the width", {640, 352}, kRecord, 160, -1},
        {"unreadable capability passed over", {-1, 160}, kRecord, 160, 1},
        {"no capabilities", {}, kRecord, 160, -1},
        {"records of another size", {160}, kRecord + 8, 160, -1},
    };
    for (const Case& c : cases) {
        StubStreamConfig config(c.widths, c.recordSize);
        EXPECT_EQ(selectCaptureFormat(config, c.captureWidth), c.chosen) << c.what;
        if (c.chosen < 0) {
            EXPECT_TRUE(config.setWidths.empty()) << c.what << ": the device keeps its format";
            continue;
        }
        ASSERT_EQ(config.setWidths.size(), 1u) << c.what;
        EXPECT_EQ(config.setWidths[0], c.captureWidth) << c.what;
        EXPECT_EQ(config.setFrameTimes[0], 10000) << c.what << ": 1 ms a frame";
    }
}

// Media control and event queue of a graph that is not there: they count
// what the shell asks of them.
class StubGraph : public IMediaControl, public IMediaEventEx {
public:
    STDMETHODIMP QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    STDMETHODIMP Run() override {
        ++runs;
        return S_OK;
    }
    STDMETHODIMP Pause() override { return E_NOTIMPL; }
    STDMETHODIMP Stop() override { return E_NOTIMPL; }
    STDMETHODIMP GetState(LONG, OAFilterState*) override { return E_NOTIMPL; }
    STDMETHODIMP RenderFile(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AddSourceFilter(BSTR, IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP get_FilterCollection(IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP get_RegFilterCollection(IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP StopWhenReady() override {
        ++stops;
        return S_OK;
    }

    STDMETHODIMP GetEventHandle(OAEVENT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetEvent(LONG* code, LONG_PTR* first, LONG_PTR* second, LONG timeout) override {
        timeouts.push_back(timeout);
        if (queued == 0) return E_ABORT;
        --queued;
        *code = EC_COMPLETE;
        *first = 1;
        *second = 2;
        return S_OK;
    }
    STDMETHODIMP WaitForCompletion(LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP CancelDefaultHandling(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP RestoreDefaultHandling(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP FreeEventParams(LONG code, LONG_PTR first, LONG_PTR second) override {
        freed += code == EC_COMPLETE && first == 1 && second == 2 ? 1 : 0;
        return S_FALSE;
    }
    STDMETHODIMP SetNotifyWindow(OAHWND, LONG, LONG_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP SetNotifyFlags(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetNotifyFlags(LONG*) override { return E_NOTIMPL; }

    int runs = 0;
    int stops = 0;
    int queued = 0;
    int freed = 0;
    std::vector<LONG> timeouts;
};

class GraphStateTest : public ::testing::Test {
protected:
    void TearDown() override {
        mediaControl = nullptr;
        mediaEvents = nullptr;
        previewState = kPreviewStopped;
    }
    StubGraph graph;
};

TEST_F(GraphStateTest, PreviewRunsOnlyWhenNotRunningAndStopsOnRequest) {
    EXPECT_EQ(setPreviewRunning(true), 0) << "no graph: nothing to do";
    mediaControl = &graph;
    struct Step {
        bool run;
        int runs;
        int stops;
        int state;
    };
    // Restored, moved while running, minimised, minimised again, restored.
    const Step steps[] = {{true, 1, 0, kPreviewRunning}, {true, 1, 0, kPreviewRunning},
                          {false, 1, 1, kPreviewStopped}, {false, 1, 2, kPreviewStopped},
                          {true, 2, 2, kPreviewRunning}};
    for (const Step& step : steps) {
        EXPECT_TRUE(SUCCEEDED(setPreviewRunning(step.run)));
        EXPECT_EQ(graph.runs, step.runs);
        EXPECT_EQ(graph.stops, step.stops);
        EXPECT_EQ(previewState, step.state);
    }
}

TEST_F(GraphStateTest, DrainingTakesAndFreesEveryEvent) {
    EXPECT_EQ(drainGraphEvents(), E_POINTER) << "no event queue";
    mediaEvents = &graph;
    EXPECT_EQ(drainGraphEvents(), 0) << "no event: 0";
    graph.queued = 3;
    graph.timeouts.clear();
    EXPECT_EQ(drainGraphEvents(), S_FALSE) << "the result of the last freeing";
    EXPECT_EQ(graph.freed, 3);
    EXPECT_EQ(graph.queued, 0);
    EXPECT_EQ(graph.timeouts, std::vector<LONG>(4, 0)) << "never waits for an event";
}

TEST(RotItemName, GraphAddressAndProcessInEightHexDigits) {
    wchar_t name[64];
    rotItemName(reinterpret_cast<const void*>(uintptr_t{0x12345678abcdef01}), 42, name);
    EXPECT_STREQ(name, L"FilterGraph abcdef01 pid 0000002a");
    rotItemName(reinterpret_cast<const void*>(uintptr_t{0x10}), 0xfedcba98, name);
    EXPECT_STREQ(name, L"FilterGraph 00000010 pid fedcba98");
}

} // namespace
} // namespace facescan::win32
