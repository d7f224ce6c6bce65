// The texts the shell shows, and which failure each one reports.  On
// Windows each capture text reports the DirectShow step of the same name
// (kVideoInterfacesText the graph's interfaces, kCaptureGraphText
// SetFiltergraph, kBindMonikerText BindToObject, and so on); the table says
// what it reports over GStreamer and SDL2.  The platform's own set-up texts
// come from the platform (platform::setupTexts).
//
// The texts are the program's own and are used exactly as written here,
// line breaks included ("\r\n"; a box or the error stream shows each as one
// line break).  Each "hr=0x%x" receives the platform's result code
// (platform/result_code.h on Linux, the HRESULT on Windows), and the
// library's own description of the failure, where it gives one, follows
// the text.
//
// | text                       | shown when, over GStreamer and SDL2                                   |
// |----------------------------|-----------------------------------------------------------------------|
// | kTitleTimerText            | SDL_AddTimer fails; the program goes on without title updates        |
// | kVideoInterfacesText       | no pipeline or no pipeline bus (gst_pipeline_new, gst_pipeline_get_bus)|
// | kCaptureGraphText          | videoconvert, videoscale or capsfilter missing or not addable         |
// | kSystemEnumeratorText      | gst_device_monitor_new gives no monitor                               |
// | kClassEnumeratorText       | the video source providers exist but gst_device_monitor_start fails   |
// | kNoDeviceText/Caption      | no provider of "Video/Source" devices, or it lists none (information) |
// | kDeviceAccessText          | --source names no file, URI or listed device                          |
// | kBindMonikerText           | gst_device_create_element gives no element; uridecodebin missing;     |
// |                            | a file name that cannot become a URI                                  |
// | kAddCaptureFilterText      | the source cannot be added to the pipeline, or opening it (the ready  |
// |                            | state) fails: device busy, gone, no permission, picture unreadable    |
// | kSampleGrabberText         | appsink missing or not addable                                        |
// | kRenderStreamText          | the source, device format, decodebin, converters or sink won't link   |
// | kVideoWindowText           | SDL_CreateRenderer or SDL_CreateTexture fails                         |
// | kRegisterRotText           | the registration file cannot be made ($XDG_RUNTIME_DIR unset or not   |
// |                            | writable, name taken); capture still starts                           |
// | kRunGraphText              | setting the pipeline to playing fails at once, also on restore        |
// | kStreamErrorText           | an error message from the pipeline while it runs: camera unplugged,   |
// |                            | not negotiated, a stream that cannot be decoded                       |
// | kStreamEndedText/Caption   | end of stream: a file or stream has ended (information)               |
// | kPresentText               | drawing a frame into the window fails (shown once)                    |
#pragma once

namespace facescan::shell {

constexpr const char* kTitleTimerText = "Couldn't start the title timer!  hr=0x%x";
constexpr const char* kVideoInterfacesText = "Failed to get video interfaces!  hr=0x%x";
constexpr const char* kCaptureGraphText = "Failed to set capture filter graph!  hr=0x%x";
constexpr const char* kSystemEnumeratorText = "Couldn't create system enumerator!  hr=0x%x";
constexpr const char* kClassEnumeratorText = "Couldn't create class enumerator!  hr=0x%x";
constexpr const char* kNoDeviceText =
    "No video capture device was detected.\r\n\r\n"
    "This sample requires a video capture device, such as a USB WebCam,\r\n"
    "to be installed and working properly.  The sample will now close.";
constexpr const char* kNoDeviceCaption = "No Video Capture Hardware";
constexpr const char* kDeviceAccessText = "Unable to access video capture device!";
constexpr const char* kBindMonikerText = "Couldn't bind moniker to filter object!  hr=0x%x";
constexpr const char* kAddCaptureFilterText =
    "Couldn't add the capture filter to the graph!  hr=0x%x\r\n\r\n"
    "If you have a working video capture device, please make sure\r\n"
    "that it is connected and is not being used by another application.\r\n\r\n"
    "The sample will now close.";
constexpr const char* kSampleGrabberText = "Couldn't create the sample grabber!  hr=0x%x";
constexpr const char* kRenderStreamText =
    "Couldn't render the video capture stream.  hr=0x%x\r\n"
    "The capture device may already be in use by another application.\r\n\r\n"
    "The sample will now close.";
constexpr const char* kVideoWindowText = "Couldn't initialize video window!  hr=0x%x";
constexpr const char* kRegisterRotText = "Failed to register filter graph with ROT!  hr=0x%x";
constexpr const char* kRunGraphText = "Couldn't run the graph!  hr=0x%x";
constexpr const char* kStreamErrorText =
    "The video source has stopped with an error.  hr=0x%x\r\n\r\n"
    "Close the window to end the program.";
constexpr const char* kStreamEndedText = "The video source has ended.\r\n\r\nClose the window to end the program.";
constexpr const char* kStreamEndedCaption = "End of Video";
constexpr const char* kPresentText = "Couldn't draw the video frame!  hr=0x%x";

} // namespace facescan::shell
