// A capture device provider for tests.  Its devices are described by the
// environment, so a test can give the live programs any camera it needs:
//
//   FACESCAN_FAKE_DEVICES   devices separated by ';', each a comma-separated
//                           list of capabilities WIDTHxHEIGHT[@RATE[/RATE...]]
//                           [:FORMAT] (a raw video format, YUY2 when none is
//                           given) in the order the device offers them, optionally
//                           followed by '=' and a PNG or JPEG picture to show (else
//                           a moving test pattern).  Rates are frames per
//                           second; 30 when none is given.  An empty value
//                           means a system without cameras.
//   FACESCAN_FAKE_TRACE     a file that gets one line per frame the device
//                           delivers, so a test sees whether capture runs.
//   FACESCAN_FAKE_FAULT     a fault that every device runs into after it has
//                           delivered N frames (counted over every run of it):
//                             error@N       reports a read error and stops
//                                           streaming, as an unplugged camera does
//                             stall@N[+M]   delivers nothing, and says nothing,
//                                           for the next M frames' time (for
//                                           good without +M), then goes on
//                             resize@N:WxH  delivers W x H frames from then on
//                             end@N         ends its stream
//
// While FACESCAN_FAKE_DEVICES is set the provider hides the system's own
// camera providers, so a machine with a webcam tests the same.
#pragma once

struct _GstPlugin;

namespace facescan::platform {

constexpr const char* kFakeProviderName = "facescanfakeprovider";

// Registers the provider, with plugin for a plugin's entry or null for a
// provider registered by the running program itself.
bool registerFakeDeviceProvider(_GstPlugin* plugin);

} // namespace facescan::platform
