/*
 * Checks the text that reaches a message sink. The showError and showInformation tests pass a
 * Reporter whose callback stores the box in a local vector, then compare what was stored. The last
 * test calls the line-break conversion directly, without a sink.
 */
#include "shell/show_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/display.h"
#include "shell/error_texts.h"
#include "tests/shell/shown_messages.h"

namespace facescan::shell {
namespace {

TEST(ShowErrorTest, CodeInLowercaseHexAndTheLibraryTextBeside) {
    std::vector<Shown> shown;
    const Reporter reporter{record, &shown};
    platform::Failure failure{};
    platform::setFailure(failure, platform::makeResult(platform::kFacilityGstResource, 4), "Device '%s' is busy",
                         "/dev/video0");
    // The code goes in twice: as the argument that the text prints as hr=0x82030004, and inside
    // the failure, whose own text follows in brackets after an empty line.
    showError(reporter, &failure, kRunGraphText, failure.code);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, MessageKind::error);
    EXPECT_EQ(shown[0].caption, "");
    EXPECT_EQ(shown[0].text, "Couldn't run the graph!  hr=0x82030004\r\n\r\n(Device '/dev/video0' is busy)");
}

TEST(ShowErrorTest, TextWithoutCodeOrLibraryText) {
    std::vector<Shown> shown;
    showError(Reporter{record, &shown}, nullptr, "%s", kDeviceAccessText);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Unable to access video capture device!");
}

TEST(ShowErrorTest, LongTextIsCutAt1023Characters) {
    std::vector<Shown> shown;
    const std::string longText(2000, 'x');
    platform::Failure failure{};
    // The 2000 characters alone overfill the message, so nothing of the library text may appear.
    platform::setFailure(failure, 1, "library");
    showError(Reporter{record, &shown}, &failure, "%s", longText.c_str());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, longText.substr(0, kMessageCapacity - 1));
}

TEST(ShowErrorTest, InformationKeepsItsCaption) {
    std::vector<Shown> shown;
    showInformation(Reporter{record, &shown}, kNoDeviceCaption, kNoDeviceText);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, MessageKind::information);
    EXPECT_EQ(shown[0].caption, "No Video Capture Hardware");
    EXPECT_EQ(shown[0].text.substr(0, 39), "No video capture device was detected.\r\n");
}

TEST(ShowErrorTest, LinuxLineBreaks) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {{"a\r\n\r\nb", "a\n\nb"}, {"a\rb\n", "a\rb\n"}, {"\r\n", "\n"}, {"", ""}, {"x\r", "x\r"}};
    for (const Case& c : cases) {
        std::string text = c.in;
        // The conversion works in place and the std::string keeps its old size, so the check
        // compares C strings up to the terminator: "a\r\n\r\nb" goes from 6 characters to 4.
        platform::useLinuxLineBreaks(text.data());
        EXPECT_STREQ(text.c_str(), c.out) << "input of length " << std::string(c.in).size();
    }
}

} // namespace
} // namespace facescan::shell
