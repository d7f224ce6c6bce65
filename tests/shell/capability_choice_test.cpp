#include "shell/capability_choice.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

namespace facescan::shell {
namespace {

std::unique_ptr<platform::CapabilityList> widths(std::initializer_list<int> list) {
    auto capabilities = std::make_unique<platform::CapabilityList>();
    capabilities->count = 0;
    for (int width : list) capabilities->entries[capabilities->count++].width = width;
    return capabilities;
}

TEST(CapabilityChoiceTest, FirstCapabilityOfTheCaptureWidth) {
    struct Case {
        std::initializer_list<int> widths;
        int captureWidth;
        int expected;
    };
    const Case cases[] = {
        {{640, 320, 160}, 160, 2},  // each deliverable takes its own width
        {{640, 320, 160}, 320, 1},
        {{320, 320}, 320, 0},       // of two, the first
        {{640, 176}, 320, -1},      // none: the device keeps its format
        {{}, 160, -1},
        {{-1, 160}, 160, 1},        // a capability without a single width is passed over
    };
    for (const Case& c : cases) {
        auto capabilities = widths(c.widths);
        EXPECT_EQ(chooseCapability(*capabilities, c.captureWidth), c.expected) << "capture width " << c.captureWidth;
    }
}

} // namespace
} // namespace facescan::shell
