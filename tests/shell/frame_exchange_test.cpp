#include "shell/frame_exchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace facescan::shell {
namespace {

std::vector<uint8_t> processedFrame;
int processedWidth = 0;

// Records the frame the detector is given and marks it as processed.
FrameStatus markingProcess(DetectorState&, uint8_t* frame, int width, int height, int& firstStageCount, int,
                           FrameTrace*) {
    // Recorded before the mark below, so processedFrame holds the pixels as delivered. The frame
    // must be packed, because width * height * 3 bytes are read from it in one run.
    processedFrame.assign(frame, frame + static_cast<size_t>(width) * height * 3);
    processedWidth = width;
    frame[0] = 0xee;
    firstStageCount = 1;
    return FrameStatus::ok;
}

int notices = 0;
void countNotice() { ++notices; }

// A frame to be copied, as GStreamer's graph hands it over.
platform::VideoFrame copied(const std::vector<uint8_t>& pixels, int width, int height, int stride) {
    return platform::VideoFrame{pixels.data(), nullptr, width, height, stride};
}

// A top-down frame whose byte at row r, column c, channel k is 100r + 10c + k,
// with rows padded to stride bytes by 0xff.
std::vector<uint8_t> paddedFrame(int width, int height, int stride) {
    // The bytes name their position only while the values stay below 256. The largest used here is
    // 122, at row 1, column 2, channel 2, so no pixel can be mistaken for the 0xff padding either;
    // a fourth row would start at 300 and wrap.
    std::vector<uint8_t> frame(static_cast<size_t>(stride) * height, 0xff);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            for (int k = 0; k < 3; ++k) frame[static_cast<size_t>(r) * stride + c * 3 + k] = 100 * r + 10 * c + k;
    return frame;
}

TEST(FrameExchangeTest, CopyMakesPackedRowsBottomUp) {
    const int width = 3, height = 2, stride = 12;  // 9 bytes of pixels and 3 of padding a row
    const auto frame = paddedFrame(width, height, stride);
    std::vector<uint8_t> copy(width * height * 3, 0);
    copyBottomUp(frame.data(), width, height, stride, copy.data());
    const std::vector<uint8_t> expected = {100, 101, 102, 110, 111, 112, 120, 121, 122,  // bottom row first
                                           0,   1,   2,   10,  11,  12,  20,  21,  22};
    EXPECT_EQ(copy, expected);
}

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        notices = 0;
        processedFrame.clear();
        // A failed assertion here keeps the test body from running on an exchange without buffers.
        ASSERT_TRUE(createFrameExchange(exchange, 4, 3));
        callback = std::make_unique<FrameCallback>();
        // The real clock is enough, since no test here looks at the frame rate.
        initFrameCallback(*callback, markingProcess, &detector, steadyTickCount, &bias);
        delivery.callback = callback.get();
        delivery.exchange = &exchange;
        delivery.frameNotice = countNotice;
    }
    void TearDown() override { releaseFrameExchange(exchange); }

    DetectorState detector{};
    std::atomic<int32_t> bias{0};
    std::unique_ptr<FrameCallback> callback;
    FrameExchange exchange{};
    FrameDelivery delivery{};
};

TEST_F(DeliveryTest, DetectorSeesTheFrameBottomUpAndTheWindowGetsItProcessed) {
    const auto frame = paddedFrame(3, 2, 12);
    deliverFrame(&delivery, copied(frame, 3, 2, 12));
    ASSERT_EQ(processedWidth, 3);
    EXPECT_EQ(processedFrame[0], 100) << "first byte given to the detector is the bottom row's";
    // The fixture never sets a media type, so this size can only have come from the delivery.
    EXPECT_EQ(callback->mediaType.width, 3);
    EXPECT_EQ(callback->mediaType.height, 2);
    // takeFront has to come before the reads below, because it makes the newest frame the one that
    // exchange.front names.
    ASSERT_TRUE(takeFront(exchange));
    EXPECT_EQ(exchange.widths[exchange.front], 3);
    EXPECT_EQ(exchange.heights[exchange.front], 2);
    EXPECT_EQ(exchange.buffers[exchange.front][0], 0xee) << "the window shows what the detector drew";
    EXPECT_FALSE(takeFront(exchange)) << "no newer frame";
}

TEST_F(DeliveryTest, WindowGetsTheNewestFrameAndOneNoticeUntilItIsHandled) {
    // The widths 1, 2 and 3 tell the frames apart, so a front width of 3 shows that the two older
    // frames were passed over.
    for (int i = 1; i <= 3; ++i) {
        const auto frame = paddedFrame(i, 1, 12);
        deliverFrame(&delivery, copied(frame, i, 1, 12));
    }
    EXPECT_EQ(notices, 1) << "a notice is queued once until the window handles it";
    ASSERT_TRUE(takeFront(exchange));
    EXPECT_EQ(exchange.widths[exchange.front], 3);
    // Plays the window's part in handling the notice. While the flag is set, further deliveries do
    // not call countNotice.
    delivery.noticePending.store(false);
    const auto frame = paddedFrame(2, 2, 6);
    deliverFrame(&delivery, copied(frame, 2, 2, 6));
    EXPECT_EQ(notices, 2);
}

TEST_F(DeliveryTest, FramesBeyondTheCapacityAreDroppedNotCopied) {
    struct Case {
        int width, height, stride;
    };
    // Each case breaks one limit of the 4 x 3 exchange: width 5, height 4, a stride of 11 where a
    // row needs 4 * 3 = 12, a zero width and a negative height. All five are counted in
    // oversizeFrames, not just those that are too large.
    const Case cases[] = {{5, 3, 15}, {4, 4, 12}, {4, 3, 11}, {0, 3, 12}, {4, -1, 12}};
    for (const Case& c : cases) {
        // Larger than any case describes, so a frame accepted by mistake would fail the checks
        // without reading past the buffer.
        const std::vector<uint8_t> frame(64 * 64 * 3, 7);
        deliverFrame(&delivery, copied(frame, c.width, c.height, c.stride));
    }
    EXPECT_EQ(delivery.oversizeFrames.load(), 5);
    EXPECT_TRUE(processedFrame.empty()) << "no refused frame reached the detector";
    EXPECT_FALSE(takeFront(exchange));
    EXPECT_EQ(notices, 0);
}

// A frame the platform shows itself (DirectShow's renderer) is processed
// where it lies, whatever its size: the detector refuses one beyond its
// capacity, and the frame is then shown as it came.
TEST_F(DeliveryTest, FramesShownInPlaceAreProcessedWhereTheyAre) {
    struct Case {
        int width, height;
    };
    // The second case is beyond the 4 x 3 capacity on purpose: that limit belongs to the copying
    // path, so the frame still reaches the detector and oversizeFrames stays 0.
    for (const Case& c : {Case{3, 2}, Case{6, 5}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        std::vector<uint8_t> frame(static_cast<size_t>(c.width) * c.height * 3, 9);
        // Cleared for each case so that the first frame's record cannot satisfy the second check.
        processedFrame.clear();
        deliverFrame(&delivery, platform::VideoFrame{frame.data(), frame.data(), c.width, c.height, c.width * 3});
        EXPECT_EQ(processedFrame.size(), frame.size()) << "the whole frame went to the detector";
        EXPECT_EQ(frame[0], 0xee) << "drawn into the platform's own buffer";
        EXPECT_EQ(callback->mediaType.width, c.width);
        EXPECT_EQ(callback->mediaType.height, c.height);
    }
    EXPECT_EQ(delivery.oversizeFrames.load(), 0);
    EXPECT_EQ(delivery.arrivedFrames.load(), 2u);
    EXPECT_FALSE(takeFront(exchange)) << "nothing for the window to draw";
    EXPECT_EQ(notices, 0);
}

} // namespace
} // namespace facescan::shell
