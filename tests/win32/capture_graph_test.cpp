// The shell's capture graph over the DirectShow platform in-process,
// against stand-ins for the DirectShow interfaces: the choice of the
// capture format, running and stopping, and the draining of events.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/win32/directshow_graph.h"
#include "shell/capability_choice.h"
#include "shell/capture_graph.h"

namespace facescan::platform {
namespace {

// A stream configuration with capabilities of the given input widths (a
// negative width: the capability cannot be read).
class StubStreamConfig : public IAMStreamConfig {
public:
    // Inside the parentheses, widths names the parameter, so the caller's vector is moved into the
    // member of the same name.
    StubStreamConfig(std::vector<LONG> widths, int recordSize) : widths(std::move(widths)), recordSize(recordSize) {}
    STDMETHODIMP QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The object is a local of the test, so reference counts are constants and never destroy it.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SetFormat(AM_MEDIA_TYPE* type) override {
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
        // The values are copied out at once, because the caller owns the type and may free it
        // after the call.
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
        // This returns before anything is allocated, so the caller has nothing to free for a
        // capability that cannot be read. The index is not checked and must be below the reported
        // count.
        if (widths[index] < 0) return E_FAIL;
        // The format block and the type are separate COM task allocations that pass to the caller,
        // who has to free both.
        auto* info = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
        std::memset(info, 0, sizeof *info);
        info->bmiHeader.biWidth = widths[index];
        // Every size is 4:3, so a width of 160 comes with a height of 120.
        info->bmiHeader.biHeight = widths[index] * 3 / 4;
        // The unit is 100 ns, so this is about 30 frames a second. It differs from the 10000
        // expected later, which shows that the time was replaced.
        info->AvgTimePerFrame = 333333;
        *type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
        std::memset(*type, 0, sizeof **type);
        (*type)->majortype = MEDIATYPE_Video;
        (*type)->formattype = FORMAT_VideoInfo;
        (*type)->cbFormat = sizeof(VIDEOINFOHEADER);
        (*type)->pbFormat = reinterpret_cast<BYTE*>(info);
        VIDEO_STREAM_CONFIG_CAPS record{};
        record.InputSize = SIZE{widths[index], widths[index] * 3 / 4};
        // The caller's buffer is plain bytes with no promised alignment, so the record is copied
        // in, not written through a cast pointer. The buffer must have room for the whole record.
        std::memcpy(caps, &record, sizeof record);
        return S_OK;
    }

    std::vector<LONG> widths;
    // Reported as the size of one capability record; a value other than the real size lets a test
    // play a device with an unknown record layout.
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
    // The chosen value is a position in the list. An unreadable capability keeps its place there,
    // so {-1, 160} gives 1, not 0. In the last case the width would match, but the foreign record
    // size rules the device out before any choice.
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
        auto capabilities = std::make_unique<CapabilityList>();
        // A refused read and a list without a match both end as -1, so one check below covers the
        // two.
        int32_t chosen = -1;
        if (readStreamCapabilities(config, *capabilities)) {
            chosen = shell::chooseCapability(*capabilities, c.captureWidth);
            // The format is set by the index stored in the entry, which is the device's own number
            // for the capability.
            if (chosen >= 0) setCaptureFormat(config, capabilities->entries[chosen].index);
        }
        EXPECT_EQ(chosen, c.chosen) << c.what;
        if (c.chosen < 0) {
            EXPECT_TRUE(config.setWidths.empty()) << c.what << ": the device keeps its format";
            continue;
        }
        // Exactly one SetFormat call is allowed, and the ASSERT protects the indexing that
        // follows.
        ASSERT_EQ(config.setWidths.size(), 1u) << c.what;
        EXPECT_EQ(config.setWidths[0], c.captureWidth) << c.what;
        // 10000 units of 100 ns make 1 ms, in place of the 333333 the stub offered.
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
    // Both base interfaces bring their own IUnknown and IDispatch; this one override serves both
    // sides, as do the others up to Invoke.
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
    // A stop made through this call would fail and go uncounted; the tests count the requests made
    // through StopWhenReady.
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
        // Noted before the queue is looked at, so the call that finds it empty is recorded as
        // well.
        timeouts.push_back(timeout);
        // E_ABORT is how GetEvent says that the timeout passed without an event, which ends a
        // drain.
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
        // A free counts only if it returns the code and both parameters just as GetEvent gave
        // them, so mixed-up arguments leave the total short.
        freed += code == EC_COMPLETE && first == 1 && second == 2 ? 1 : 0;
        // S_FALSE is a success code, so a caller that looks only for failures goes on.
        return S_FALSE;
    }
    STDMETHODIMP SetNotifyWindow(OAHWND, LONG, LONG_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP SetNotifyFlags(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetNotifyFlags(LONG*) override { return E_NOTIMPL; }

    int runs = 0;
    int stops = 0;
    // Set by a test to the number of events waiting; GetEvent counts it down.
    int queued = 0;
    int freed = 0;
    std::vector<LONG> timeouts;
};

// The shell's graph over a platform graph whose control and events are
// the stand-in.
class GraphStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The same object is stored twice, but each assignment converts to a different base
        // interface. graph.media stays null, so a test can try the case without a graph first.
        media.mediaControl = &stub;
        media.mediaEvents = &stub;
    }
    StubGraph stub;
    MediaGraph media{};
    shell::CaptureGraph graph{};
    const shell::Reporter reporter{nullptr, nullptr};
};

TEST_F(GraphStateTest, PreviewRunsOnlyWhenNotRunningAndStopsOnRequest) {
    // The first step below expects one run in total, which also proves that this call did not
    // reach the stub.
    EXPECT_EQ(shell::setPreviewRunning(graph, true, reporter), kOk) << "no graph: nothing to do";
    graph.media = &media;
    // runs and stops are totals since the start. A repeated request to run leaves runs at 1, while
    // a repeated request to stop raises stops to 2, so only starting depends on the current state.
    struct Step {
        bool run;
        int runs;
        int stops;
        int state;
    };
    // Restored, moved while running, minimised, minimised again, restored.
    const Step steps[] = {{true, 1, 0, shell::kPreviewRunning}, {true, 1, 0, shell::kPreviewRunning},
                          {false, 1, 1, shell::kPreviewStopped}, {false, 1, 2, shell::kPreviewStopped},
                          {true, 2, 2, shell::kPreviewRunning}};
    for (const Step& step : steps) {
        EXPECT_FALSE(failed(shell::setPreviewRunning(graph, step.run, reporter)));
        EXPECT_EQ(stub.runs, step.runs);
        EXPECT_EQ(stub.stops, step.stops);
        EXPECT_EQ(graph.previewState, step.state);
    }
}

TEST_F(GraphStateTest, DrainingTakesAndFreesEveryEventAndChangesNothing) {
    Failure failure{};
    EXPECT_EQ(shell::drainGraphEvents(graph, failure), shell::StreamOutcome::flowing) << "no graph";
    graph.media = &media;
    EXPECT_EQ(shell::drainGraphEvents(graph, failure), shell::StreamOutcome::flowing) << "no event";
    stub.queued = 3;
    // The drain of the empty queue above has already recorded a timeout, which must not count
    // here.
    stub.timeouts.clear();
    EXPECT_EQ(shell::drainGraphEvents(graph, failure), shell::StreamOutcome::flowing)
        << "not even a completion ends the preview";
    // Event parameters can own resources, so each event taken has to be freed, including those the
    // shell does not act on.
    EXPECT_EQ(stub.freed, 3);
    EXPECT_EQ(stub.queued, 0);
    // Three events and the final empty call make four requests, each with timeout 0. The
    // parentheses matter: braces would make a vector of the two elements 4 and 0.
    EXPECT_EQ(stub.timeouts, std::vector<LONG>(4, 0)) << "never waits for an event";
}

} // namespace
} // namespace facescan::platform
