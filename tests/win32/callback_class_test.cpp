// The sample grabber's callback object in-process, driven with samples of
// our own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win32/callback_class.h"

namespace facescan::platform {
namespace {

// Filled by recordFrame, which also expects this vector's address as its context, proving that the
// handler context is passed through unchanged. The stored frames point into the sample's buffer,
// so they may be followed only while that sample lives.
std::vector<VideoFrame> processCalls;

void recordFrame(void* context, const VideoFrame& frame) {
    EXPECT_EQ(context, &processCalls);
    processCalls.push_back(frame);
}

// A media sample that lends a buffer of a chosen size.
class BufferSample : public IMediaSample {
public:
    explicit BufferSample(size_t size) : buffer(size, 0x5a) {}
    STDMETHODIMP QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The samples are locals of the tests, so the counts are constants and Release must not delete
    // the object.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetPointer(BYTE** data) override {
        *data = buffer.empty() ? nullptr : buffer.data();
        // data() of an empty vector need not be null, so the case without data is spelt out: a
        // null pointer together with a failure code.
        return buffer.empty() ? E_POINTER : S_OK;
    }
    STDMETHODIMP_(long) GetSize() override { return static_cast<long>(buffer.size()); }
    STDMETHODIMP GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    STDMETHODIMP SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    STDMETHODIMP IsSyncPoint() override { return S_OK; }
    STDMETHODIMP SetSyncPoint(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP IsPreroll() override { return S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL) override { return E_NOTIMPL; }
    // This agrees with GetSize, so the outcome of a test does not depend on which of the two
    // lengths the callback asks for.
    STDMETHODIMP_(long) GetActualDataLength() override { return static_cast<long>(buffer.size()); }
    STDMETHODIMP SetActualDataLength(long) override { return E_NOTIMPL; }
    // S_FALSE means that the format has not changed since the previous sample, so no type is
    // handed out.
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE**) override { return S_FALSE; }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }

    std::vector<BYTE> buffer;
};

// A connected RGB24 type of width x height; the header outlives the type.
AM_MEDIA_TYPE videoType(VIDEOINFOHEADER& header, LONG width, LONG height) {
    // Everything but width and height stays zero, so no test can lean on another header field.
    std::memset(&header, 0, sizeof header);
    header.bmiHeader.biWidth = width;
    header.bmiHeader.biHeight = height;
    AM_MEDIA_TYPE type{};
    type.majortype = MEDIATYPE_Video;
    type.subtype = MEDIASUBTYPE_RGB24;
    type.formattype = FORMAT_VideoInfo;
    type.cbFormat = sizeof header;
    // The block belongs to the caller and was not allocated with CoTaskMemAlloc, so the type must
    // not be passed to a routine that frees its format.
    type.pbFormat = reinterpret_cast<BYTE*>(&header);
    return type;
}

class CallbackClassTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The vector is global and would otherwise carry frames over from the previous test; the
        // callback itself is new for each test.
        processCalls.clear();
        callback.handler = recordFrame;
        callback.handlerContext = &processCalls;
    }

    CALLBACK_CLASS callback;
};

TEST_F(CallbackClassTest, AnswersOnlyForItsTwoInterfaces) {
    struct Case {
        const IID* iid;
        HRESULT expected;
    };
    for (const Case& c : {Case{&IID_ISampleGrabberCB, S_OK}, Case{&IID_IUnknown, S_OK},
                          Case{&IID_IBaseFilter, E_NOINTERFACE}, Case{&IID_IMediaSample, E_NOINTERFACE},
                          Case{&IID_ISampleGrabber, E_NOINTERFACE}}) {
        // Starting from a non-null value shows that a refused query really writes null and does
        // not merely leave the pointer alone.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(callback.QueryInterface(*c.iid, &object), c.expected);
        // Both accepted interfaces must yield the same address, that of the ISampleGrabberCB base.
        EXPECT_EQ(object, c.expected == S_OK ? static_cast<void*>(static_cast<ISampleGrabberCB*>(&callback)) : nullptr);
    }
    EXPECT_EQ(callback.QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(CallbackClassTest, ReferenceCountingCountsNothing) {
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(callback.AddRef(), 2u);
        // Two releases follow each AddRef, so a real count would sink below zero. The callback is
        // a member of the fixture and must survive that, hence the fixed answers 2 and 1.
        EXPECT_EQ(callback.Release(), 1u);
        EXPECT_EQ(callback.Release(), 1u);
    }
    // Frames arrive through SampleCB alone; the buffer variant is refused.
    EXPECT_EQ(callback.BufferCB(0.0, nullptr, 0), E_NOTIMPL);
}

TEST_F(CallbackClassTest, FrameSizeComesFromTheConnectedType) {
    VIDEOINFOHEADER header;
    callback.setMediaType(videoType(header, 160, 120));
    // 160 * 3 is 480 bytes a row, already a multiple of four, so the rows need no padding and the
    // frame takes exactly 57600 bytes.
    BufferSample sample(160 * 120 * 3);
    ASSERT_EQ(callback.SampleCB(0.0, &sample), S_OK);
    // This has to be an ASSERT, since the lines below index the first element.
    ASSERT_EQ(processCalls.size(), 1u);
    EXPECT_EQ(processCalls[0].inPlace, sample.buffer.data()) << "drawn into where the sample lies";
    EXPECT_EQ(processCalls[0].pixels, sample.buffer.data());
    EXPECT_EQ(processCalls[0].width, 160);
    EXPECT_EQ(processCalls[0].height, 120);
    EXPECT_EQ(processCalls[0].stride, 160 * 3);
    // Only the pointer is copied, so the header must stay alive as long as the callback may read
    // the type.
    EXPECT_EQ(callback.mediaType.pbFormat, reinterpret_cast<BYTE*>(&header)) << "the format block is shared";
}

TEST_F(CallbackClassTest, SamplesSmallerThanTheFrameAreLeftAlone) {
    struct Case {
        size_t bytes;
        bool processed;
    };
    VIDEOINFOHEADER header;
    callback.setMediaType(videoType(header, 160, 120));
    // One callback serves all the cases and its counter is never reset, so the expected values run
    // 0, 1, 1, 2.
    int32_t expectedShort = 0;
    // The limit is 57600 bytes: 57599 is rejected, while surplus bytes behind a full frame do no
    // harm.
    for (const Case& c : {Case{160 * 120 * 3, true}, Case{160 * 120 * 3 - 1, false}, Case{160 * 120 * 3 + 4096, true},
                          Case{3, false}}) {
        processCalls.clear();
        BufferSample sample(c.bytes);
        // Even a sample that is too short is answered with S_OK; only the counter tells of it.
        EXPECT_EQ(callback.SampleCB(0.0, &sample), S_OK);
        EXPECT_EQ(processCalls.size(), c.processed ? 1u : 0u) << c.bytes << " bytes";
        if (!c.processed) ++expectedShort;
        EXPECT_EQ(callback.shortSamples.load(), expectedShort) << c.bytes << " bytes";
    }
}

TEST_F(CallbackClassTest, SampleWithoutDataOrNullSampleIsIgnored) {
    VIDEOINFOHEADER header;
    callback.setMediaType(videoType(header, 160, 120));
    // Here GetPointer fails, whereas the next call has no sample to ask at all. Neither may reach
    // the handler.
    BufferSample empty(0);
    EXPECT_EQ(callback.SampleCB(0.0, &empty), S_OK);
    EXPECT_EQ(callback.SampleCB(0.0, nullptr), S_OK);
    EXPECT_TRUE(processCalls.empty());
}

TEST(FrameSizeOf, NeedsAVideoInfoHeader) {
    VIDEOINFOHEADER header;
    AM_MEDIA_TYPE good = videoType(header, 320, 240);
    // Each variant copies the good type, sharing its header, and spoils a single field, so a size
    // of 0 x 0 can be traced to that field.
    AM_MEDIA_TYPE otherFormat = good;
    otherFormat.formattype = FORMAT_WaveFormatEx;
    AM_MEDIA_TYPE shortBlock = good;
    // One byte too few is enough: the header could not be read without passing the end of the
    // stated block.
    shortBlock.cbFormat = sizeof(VIDEOINFOHEADER) - 1;
    AM_MEDIA_TYPE noBlock = good;
    noBlock.pbFormat = nullptr;
    struct Case {
        const char* what;
        const AM_MEDIA_TYPE* type;
        int32_t width;
        int32_t height;
    };
    for (const Case& c : {Case{"video info", &good, 320, 240}, Case{"other format type", &otherFormat, 0, 0},
                          Case{"short format block", &shortBlock, 0, 0}, Case{"no format block", &noBlock, 0, 0}}) {
        const FrameSize size = frameSizeOf(*c.type);
        EXPECT_EQ(size.width, c.width) << c.what;
        EXPECT_EQ(size.height, c.height) << c.what;
    }
}

} // namespace
} // namespace facescan::platform
